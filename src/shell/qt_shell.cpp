// The Qt 6 web-view shell: windows showing the embedded page, the page bridge over
// Qt WebChannel, main-thread tasks, exit policy, displays and the desktop plug-ins.
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QRandomGenerator>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <vector>
#include <thread>
#include <unistd.h>

#ifdef __APPLE__
#include "../idle_probe.h"
#else
#include "idle_probes_linux.h"
#include "idle_signals_linux.h"
#include "screencast_portal_linux.h"
#endif
#include "../desktop_session.h"
#include "../view_zoom.h"
#include "engine_flags.h"
#include "frame_painter.h"
#include "overlay.h"
#include "overlay_watch.h"
#include "qt_tray.h"
#include "render_backend.h"
#include "shell.h"
#include "window_cover.h"

namespace korvelle::shell {

namespace {

constexpr const char* kScheme = "korvelle";
constexpr const char* kHost = "app";
// The application icon's name in the desktop's icon theme (the package installs it there).
constexpr const char* kNotificationIcon = "korvelle";

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// True for an address of the app's own origin, korvelle://app.
bool is_own_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost) && url.port() == -1 &&
         url.userInfo().isEmpty();
}

// Maps a request path to the page resource that answers it. Page routes (a last
// segment without a dot, such as /auth/callback) are the one-page app's index.
QString page_resource(QString path) {
  if (path.isEmpty() || path == "/") return QStringLiteral(":/page/index.html");
  const QString resource = ":/page" + path;
  if (QFile::exists(resource)) return resource;
  if (!path.section('/', -1).contains('.')) return QStringLiteral(":/page/index.html");
  return resource;
}

// The type a page file is served as, by its extension: the kinds the page's build makes.
// (The desktop's MIME database would answer the same, but loading it costs the first
// request some milliseconds and the process its mapped file.)
QByteArray page_mime_type(const QString& resource) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
      {"woff2", "font/woff2"}, {"svg", "image/svg+xml"}, {"png", "image/png"}, {"ico", "image/x-icon"},
      {"json", "application/json"}, {"txt", "text/plain"}, {"webmanifest", "application/manifest+json"},
  };
  const QString extension = resource.section('.', -1).toLower();
  for (const auto& [ext, type] : kTypes)
    if (extension == QLatin1String(ext)) return type;
  return "application/octet-stream";
}

// Puts the content-security policy into an HTML document's placeholder meta tag.
// False for a document without one: it cannot carry the policy.
bool apply_policy(QByteArray& html, const QByteArray& csp) {
  if (!html.contains("%KORVELLE_CSP%")) return false;
  html.replace("%KORVELLE_CSP%", csp);
  return true;
}

// The empty data block of the page's document that the shell fills with its start data.
constexpr const char* kStartBlock = R"(<script type="application/json" id="korvelle-start"></script>)";

// The header that marks a request for a window's top-level document of the app's own
// origin, and its value: random for each run, so no page can set it on a request of its own.
constexpr const char* kTopDocumentHeader = "Korvelle-Top-Document";

QByteArray random_token() {
  QByteArray bytes(16, Qt::Uninitialized);
  QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
  return bytes.toHex();
}

// Marks the requests for a top-level document of the app's own origin (frames and
// every other kind of request stay unmarked).
class TopDocumentMarker : public QWebEngineUrlRequestInterceptor {
 public:
  TopDocumentMarker(QByteArray token, QObject* parent) : QWebEngineUrlRequestInterceptor(parent), token_(std::move(token)) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame && is_own_origin(info.requestUrl()))
      info.setHttpHeader(kTopDocumentHeader, token_);
  }

 private:
  QByteArray token_;
};

// True when a document request may carry the start data: a window's top-level
// document that the shell itself or the app's own page asked for. Any other (a frame,
// a document another origin sent the window to, such as the back end's redirect to the
// callback) gets the empty block and asks over the channel instead.
bool hands_start_data(const QWebEngineUrlRequestJob* job, const QByteArray& top_document_token) {
  const QUrl initiator = job->initiator();
  if (!initiator.isEmpty() && !is_own_origin(initiator)) return false;
  return job->requestHeaders().value(kTopDocumentHeader) == top_document_token;
}

// Puts the start data (JSON text) into the document's data block, written so that no
// text in it can end the block.
void fill_start_data(QByteArray& html, const QByteArray& json) {
  QByteArray safe = json;
  safe.replace('<', "\\u003c").replace('>', "\\u003e").replace('&', "\\u0026");
  QByteArray block = kStartBlock;
  block.insert(block.indexOf("</script>"), safe);
  html.replace(kStartBlock, block);
}

// Serves the page assets compiled into the program under the app's own origin.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  PageSchemeHandler(QByteArray csp, QByteArray top_document_token, std::function<std::optional<QByteArray>()> start_data,
                    QObject* parent)
      : QWebEngineUrlSchemeHandler(parent),
        csp_(std::move(csp)),
        top_document_token_(std::move(top_document_token)),
        start_data_(std::move(start_data)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || !is_own_origin(url)) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    const QString path = url.path();
    if (path.contains("..")) {
      job->fail(QWebEngineUrlRequestJob::UrlInvalid);
      return;
    }
    const QString resource = page_resource(path);
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    QByteArray body = file.readAll();
    const QByteArray mime = page_mime_type(resource);
    if (mime == "text/html") {
      // Response headers cannot be set here, so every document carries the policy in
      // a meta tag; one that cannot carry it is not served.
      if (!apply_policy(body, csp_)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
      }
      if (hands_start_data(job, top_document_token_))
        if (auto data = start_data_()) fill_start_data(body, *data);
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(body);
    job->reply(mime, buffer);
  }

 private:
  QByteArray csp_;
  QByteArray top_document_token_;
  std::function<std::optional<QByteArray>()> start_data_;
};

// A page that shows only the allowed origins. Any other address a top-level
// navigation asks for (a link, a script's location change, a server's redirect) is
// not loaded: it goes to `elsewhere`, which hands it to the user's browser.
class GuardedPage : public QWebEnginePage {
 public:
  GuardedPage(QWebEngineProfile* profile, QObject* parent, const std::vector<std::string>* allowed,
              std::function<void(const QUrl&)> elsewhere, QString title)
      : QWebEnginePage(profile, parent), allowed_(allowed), elsewhere_(std::move(elsewhere)), title_(std::move(title)) {}

  static bool allows(const std::vector<std::string>& allowed, const QUrl& url) {
    const auto origin = origin_of(url.toString(QUrl::FullyEncoded).toStdString());
    return origin && std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (!is_main_frame || allows(*allowed_, url)) return true;
    elsewhere_(url);
    return false;
  }

  // The page's questions and messages come in boxes of the product's own name, modal
  // to the window (the engine's default box is titled with the page's address).
  bool javaScriptConfirm(const QUrl&, const QString& text) override {
    return QMessageBox::question(view_widget(), title_, text, QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Ok;
  }
  void javaScriptAlert(const QUrl&, const QString& text) override {
    QMessageBox::information(view_widget(), title_, text);
  }

 private:
  QWidget* view_widget() const { return qobject_cast<QWidget*>(parent()); }

  const std::vector<std::string>* allowed_;
  std::function<void(const QUrl&)> elsewhere_;
  QString title_;
};

class QtApp;

// The object the page finds on its web channel as "bridge".
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QtApp* app, QString label) : app_(app), label_(std::move(label)) {}

 public slots:
  void invoke(int callId, const QString& command, const QString& argsJson);

 signals:
  void reply(int callId, bool ok, const QString& payloadJson);
  void event(const QString& name, const QString& payloadJson);

 private:
  QtApp* app_;
  QString label_;
};

class ShellWindow : public QWidget {
 public:
  ShellWindow(QtApp* app, QString label) : app_(app), label_(std::move(label)) {}
  QWebEngineView* view = nullptr;
  Bridge* bridge = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QtApp* app_;
  QString label_;
};

class QtApp : public AppHandle, public std::enable_shared_from_this<QtApp> {
 public:
  QtApp(const ShellConfig& config, const ShellHooks& hooks) : config_(config), hooks_(hooks) {}

  void init_engine() {
#ifndef __APPLE__
    portal_ = new ScreenCastPortal(qApp);  // its answers arrive on the main thread
#endif
    profile_ = new QWebEngineProfile(QStringLiteral("korvelle"), qApp);
    if (!config_.web_storage_dir.empty()) {
      profile_->setPersistentStoragePath(qs(config_.web_storage_dir.string()));
      profile_->setCachePath(qs((config_.web_storage_dir / "cache").string()));
    }
    auto start_data = [this]() -> std::optional<QByteArray> {
      if (!hooks_.page_start_data) return std::nullopt;
      auto data = hooks_.page_start_data(shared_from_this());
      if (!data) return std::nullopt;
      return QByteArray::fromStdString(*data);
    };
    const QByteArray token = random_token();
    profile_->setUrlRequestInterceptor(new TopDocumentMarker(token, qApp));
    profile_->installUrlSchemeHandler(kScheme,
                                      new PageSchemeHandler(qs(config_.content_security_policy).toUtf8(), token, start_data, qApp));
  }

  const ShellHooks& hooks() const { return hooks_; }

  // --- AppHandle ---
  void deliver_event(const std::string& name, const std::string& payload_json) override {
    QString n = qs(name), p = qs(payload_json);
    post_to_main([this, n, p] {
      for (auto& [label, window] : windows_)
        if (window && window->bridge && shows_own_page(window)) emit window->bridge->event(n, p);
    });
  }

  bool post_to_main(std::function<void()> task) override {
    auto* app = QCoreApplication::instance();
    if (!app) return false;
    return QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
  }

  std::vector<std::string> window_labels() override {
    std::vector<std::string> labels;
    for (auto& [label, window] : windows_)
      if (window) labels.push_back(label);
    return labels;
  }

  bool has_window(const std::string& label) override { return window(label) != nullptr; }

  std::optional<std::string> show_window(const std::string& label) override {
    return with_window(label, [](ShellWindow* w) { w->show(); });
  }
  std::optional<std::string> hide_window(const std::string& label) override {
    return with_window(label, [](ShellWindow* w) { w->hide(); });
  }
  std::optional<std::string> focus_window(const std::string& label) override {
    return with_window(label, [](ShellWindow* w) {
      w->raise();
      w->activateWindow();
    });
  }
  std::optional<std::string> unminimize_window(const std::string& label) override {
    return with_window(label, [](ShellWindow* w) { w->setWindowState(w->windowState() & ~Qt::WindowMinimized); });
  }
  std::optional<std::string> close_window(const std::string& label) override {
    return with_window(label, [](ShellWindow* w) { w->close(); });
  }
  std::optional<std::string> destroy_window(const std::string& label) override {
    auto* w = window(label);
    if (!w) return "window not found: " + label;
    windows_.erase(label);
    w->hide();
    w->deleteLater();
    return std::nullopt;
  }
  std::optional<std::string> set_ignore_mouse_events(const std::string& label, bool ignore) override {
    return with_window(label, [ignore](ShellWindow* w) { set_flag(w, Qt::WindowTransparentForInput, ignore); });
  }
  std::optional<std::string> set_always_on_top(const std::string& label, bool on_top) override {
    return with_window(label, [on_top](ShellWindow* w) { set_flag(w, Qt::WindowStaysOnTopHint, on_top); });
  }
  std::optional<std::string> set_visible_on_all_workspaces(const std::string& label, bool all) override {
    // Qt has no call for this; the overlay settings carry it (and only for an overlay).
    return with_window(label, [all](ShellWindow* w) {
      if (all) overlay::configure(w);
    });
  }

  std::optional<std::string> create_window(const WindowOptions& o) override {
    if (window(o.label)) return "a window with label `" + o.label + "` already exists";
    auto* w = o.content == WindowContent::RecordingFrame ? make_frame_window(qs(o.label)) : make_window(qs(o.label), qs(o.page));
    w->setWindowTitle(qs(o.title));
    Qt::WindowFlags flags = w->windowFlags();
    if (!o.decorations) flags |= Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    if (o.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (!o.focusable) flags |= Qt::WindowDoesNotAcceptFocus;
    if (o.ignore_mouse) flags |= Qt::WindowTransparentForInput;
    w->setWindowFlags(flags);
    if (!o.focusable) w->setAttribute(Qt::WA_ShowWithoutActivating);
    if (o.transparent) {
      w->setAttribute(Qt::WA_TranslucentBackground);
      if (w->view) w->view->page()->setBackgroundColor(Qt::transparent);
    }
    // A window for a given display goes onto that screen (X servers with one X screen
    // per monitor number each from 0, 0).
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i)
      if (!o.geometry.name.empty() && screen_key(i) == o.geometry.name) w->setScreen(screens[i]);
    w->setGeometry(o.geometry.x, o.geometry.y, o.geometry.width, o.geometry.height);
    if (!o.decorations) w->setFixedSize(o.geometry.width, o.geometry.height);
    if (o.visible) w->show();
    return std::nullopt;
  }

  std::optional<std::string> configure_overlay(const std::string& label) override {
    return with_window(label, [](ShellWindow* w) { overlay::configure(w); });
  }

  std::vector<DisplayInfo> displays() override {
    std::vector<DisplayInfo> out;
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
      const QRect g = screens[i]->geometry();
      out.push_back({g.x(), g.y(), g.width(), g.height(), screens[i]->devicePixelRatio(), screen_key(i)});
    }
    return out;
  }

  std::optional<std::string> create_tray(TrayOptions options) override {
    if (tray_) return "a tray icon with id `" + options.id + "` already exists";
    tray_ = new QtTray(std::move(options), qApp);
    return std::nullopt;
  }
  bool tray_available() override { return QtTray::available(); }
  std::optional<std::string> set_tray_tooltip(const std::string& text) override {
    if (!tray_) return "the tray icon does not exist";
    tray_->set_tooltip(text);
    return std::nullopt;
  }

  bool screen_locked() override {
#ifdef __APPLE__
    return idle_probe::screen_locked_macos();
#else
    return idle_signals::said_locked() || idle_probes::screen_locked();
#endif
  }
  bool main_display_asleep() override {
#ifdef __APPLE__
    return idle_probe::main_display_asleep_macos();
#else
    return idle_probes::main_display_asleep();
#endif
  }
#ifndef __APPLE__
  bool idle_signals_watched() override { return idle_signals::watched(); }
  // Main thread, once the application object exists.
  void listen_for_idle_signals() {
    idle_signals::start([self = weak_from_this()] {
      if (auto app = self.lock()) app->idle_signal();
    });
  }
#endif

#ifndef __APPLE__
  bool screen_cast_available() override { return portal_ && portal_->available(); }
  Result<ScreenCastGrant> open_screen_cast(const ScreenCastRequest& request) override {
    if (!portal_) return fail(kNoScreenCastPortalText);
    return portal_->open(request);
  }
  void close_screen_cast(const std::string& session) override {
    if (portal_) portal_->close(session);
  }
#endif

  void request_exit(int status) override {
    post_to_main([this, status] {
      if (hooks_.exit_requested && !hooks_.exit_requested()) return;
      QCoreApplication::exit(status);
    });
  }

  void notify(const std::string& title, const std::string& body) override {
    {
      std::lock_guard lock(notes_mutex_);
      notes_.emplace_back(qs(title), qs(body));
    }
    post_to_main([this] { send_notifications(QDBus::NoBlock); });
  }

  // Hands the notifications told so far to the desktop's notification service (main
  // thread). `QDBus::Block` waits until each is delivered: so a start-up that fails
  // still shows why before the process ends.
  void send_notifications(QDBus::CallMode mode) {
    std::vector<std::pair<QString, QString>> notes;
    {
      std::lock_guard lock(notes_mutex_);
      notes.swap(notes_);
    }
    if (notes.empty()) return;
    QDBusInterface notifications("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", QDBusConnection::sessionBus());
    if (!notifications.isValid()) return;
    notifications.setTimeout(2000);
    const QString product = qs(config_.product_name);
    // The icon by its name in the icon theme, as the desktop entry names it, and the
    // desktop entry itself (named after the bundle identifier), so the desktop shows
    // the notification as Korvelle's.
    const QString icon = QString::fromLatin1(kNotificationIcon);
    const QVariantMap hints{{QStringLiteral("desktop-entry"), qs(config_.bundle_id)}};
    for (const auto& [title, body] : notes)
      notifications.call(mode, "Notify", product, 0u, icon, title, body, QStringList(), hints, -1);
  }

  std::optional<std::string> launch_url(const std::string& url) override {
    QUrl u(qs(url));
    if (!u.isValid()) return "invalid URL: " + url;
    post_to_main([u] { QDesktopServices::openUrl(u); });
    return std::nullopt;
  }

  // --- Shell internals ---
  // A window with a web view showing `page`, whose page finds the bridge on its channel.
  ShellWindow* make_window(const QString& label, const QString& page) {
    auto* w = new ShellWindow(this, label);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    w->view = new QWebEngineView(w);
    auto* web_page = new GuardedPage(
        profile_, w->view, &config_.main_window_origins,
        [this](const QUrl& url) {
          open_url(ss(url.toString(QUrl::FullyEncoded)));  // refused unless a web or e-mail address
        },
        qs(config_.product_name));
    w->view->setPage(web_page);
    w->bridge = new Bridge(this, label);
    w->bridge->setParent(w);
    auto* channel = new QWebChannel(web_page);
    channel->registerObject(QStringLiteral("bridge"), w->bridge);
    web_page->setWebChannel(channel);
    layout->addWidget(w->view);
    windows_[ss(label)] = w;
    w->view->setUrl(QUrl(QStringLiteral("%1://%2/%3").arg(kScheme, kHost, page)));
    return w;
  }

  // A window that shows the recording frame, painted here: no web view, no page.
  ShellWindow* make_frame_window(const QString& label) {
    auto* w = new ShellWindow(this, label);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame_painter::make(w));
    windows_[ss(label)] = w;
    overlay_watch::watch(w, [this, l = ss(label)] { window_lost(l); });
    return w;
  }

  void create_main_window() {
    const auto& m = config_.main_window;
    auto* w = make_window(qs(m.label), qs(m.page));
    w->setWindowTitle(qs(m.title));
    w->resize(m.width, m.height);
    w->setMinimumSize(m.min_width, m.min_height);
    add_zoom_keys(w);
    window_cover::watch(w, w->view->page());
    if (!config_.start_hidden) w->show();
  }

  // Ctrl+= (or Ctrl++), Ctrl+- and Ctrl+0 zoom the page in steps between 50 and 300 %;
  // the factor is kept for the next start.
  void add_zoom_keys(ShellWindow* w) {
    auto* view = w->view;
    const auto file = config_.zoom_file;
    // The chosen factor, read from its file once; a new document may start at the
    // engine's default, and gets it back.
    auto chosen = std::make_shared<double>(file.empty() ? view_zoom::kDefault : view_zoom::load(file));
    view->setZoomFactor(*chosen);
    QObject::connect(view, &QWebEngineView::loadFinished, view, [view, chosen] {
      if (std::abs(view->zoomFactor() - *chosen) > 0.001) view->setZoomFactor(*chosen);
    });
    auto apply = [view, file, chosen](double factor) {
      *chosen = factor;
      view->setZoomFactor(factor);
      if (!file.empty()) {
        if (auto err = view_zoom::save(file, factor)) std::fprintf(stderr, "The zoom could not be kept: %s\n", err->c_str());
      }
    };
    auto bind = [w](const QKeySequence& keys, std::function<void()> action) {
      auto* shortcut = new QShortcut(keys, w);
      shortcut->setContext(Qt::WindowShortcut);
      QObject::connect(shortcut, &QShortcut::activated, w, std::move(action));
    };
    for (const auto& keys : {QKeySequence(QKeySequence::ZoomIn), QKeySequence(Qt::CTRL | Qt::Key_Equal)})
      bind(keys, [view, apply] { apply(view_zoom::zoom_in(view->zoomFactor())); });
    bind(QKeySequence(QKeySequence::ZoomOut), [view, apply] { apply(view_zoom::zoom_out(view->zoomFactor())); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_0), [apply] { apply(view_zoom::kDefault); });
  }

  // Answers one page call. Only the main window's page may call commands, and only
  // while it shows a document of the app's own origin: the window may also show the
  // back end's sign-in pages, which must never reach the native side.
  void handle_invoke(const QString& label, Bridge* bridge, int call_id, const QString& command, const QString& args) {
    QPointer<Bridge> target(bridge);
    QPointer<ShellWindow> w = window(ss(label));
    const std::string name = ss(command);
    if (!w || !shows_own_page(w)) {
      if (target) emit target->reply(call_id, false, qs(nlohmann::json("command " + name + " not allowed from this page").dump()));
      return;
    }
    // A later answer is dropped when the window has meanwhile gone to another origin.
    auto answer = [target, w, call_id](bool ok, const std::string& json) {
      if (target && w && shows_own_page(w)) emit target->reply(call_id, ok, qs(json));
    };
    if (label != qs(config_.main_window.label)) {
      answer(false, nlohmann::json("command " + name + " not allowed on window " + ss(label)).dump());
      return;
    }
    if (auto builtin = builtin_command(name, ss(args))) {
      answer(builtin->ok, builtin->to_json_text());
      return;
    }
    auto self = shared_from_this();
    bool handled = hooks_.command && hooks_.command(self, name, ss(args), [answer](CommandOutcome outcome) {
                     answer(outcome.ok, outcome.to_json_text());
                   });
    if (!handled) answer(false, nlohmann::json("command " + name + " not found").dump());
  }

  void on_close_event(const QString& label, QCloseEvent* event) {
    if (hooks_.close_requested && hooks_.close_requested(shared_from_this(), ss(label))) {
      event->ignore();
      return;
    }
    event->accept();
    const std::string l = ss(label);
    if (auto* w = window(l)) {
      windows_.erase(l);
      w->deleteLater();
    }
    if (windows_.empty()) request_exit(0);  // refused by the exit policy unless quitting
  }

 private:
  // The shell's own commands: application metadata and the two plug-ins.
  std::optional<CommandOutcome> builtin_command(const std::string& name, const std::string& args_json) {
    if (name.rfind("plugin:", 0) != 0) return std::nullopt;
    nlohmann::json args = nlohmann::json::parse(args_json.empty() ? "{}" : args_json, nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
      return args[key].get<std::string>();
    };
    if (name == "plugin:app|version") return CommandOutcome::success(config_.version);
    if (name == "plugin:app|name") return CommandOutcome::success(config_.product_name);
    if (name == "plugin:opener|open_url") {
      auto url = text("url");
      if (!url) return CommandOutcome::failure("invalid args `url` for command `open_url`: missing required key url");
      if (auto err = open_url(*url)) return CommandOutcome::failure(*err);
      return CommandOutcome::success();
    }
    if (name == "plugin:notification|is_permission_granted" || name == "plugin:notification|request_permission")
      return CommandOutcome::success(name.ends_with("granted") ? nlohmann::ordered_json(true) : nlohmann::ordered_json("granted"));
    if (name == "plugin:notification|notify") {
      notify(text("title").value_or(""), text("body").value_or(""));
      return CommandOutcome::success();
    }
    return CommandOutcome::failure("command " + name + " not found");
  }

  // A screen's name, made unique with its place in the list when another has the same
  // (each X screen of a multi-screen X server calls its output "screen").
  static std::string screen_key(int index) {
    const auto screens = QGuiApplication::screens();
    const QString name = screens[index]->name();
    const bool shared = std::count_if(screens.begin(), screens.end(), [&](QScreen* s) { return s->name() == name; }) > 1;
    return shared ? ss(name) + "#" + std::to_string(index) : ss(name);
  }

  // Checked at every call and every event: what the window shows now.
  static bool shows_own_page(ShellWindow* w) { return w->view && is_own_origin(w->view->page()->url()); }

  static void set_flag(ShellWindow* w, Qt::WindowType flag, bool on) {
    if (w->windowFlags().testFlag(flag) == on) return;  // nothing to change: keep the native window
    const bool visible = w->isVisible();
    w->setWindowFlag(flag, on);
    if (visible) w->show();  // changing flags re-creates the native window hidden
  }

  ShellWindow* window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.data();
  }

  template <typename F>
  std::optional<std::string> with_window(const std::string& label, F f) {
    auto* w = window(label);
    if (!w) return "window not found: " + label;
    f(w);
    return std::nullopt;
  }

  ShellConfig config_;
  ShellHooks hooks_;
  QWebEngineProfile* profile_ = nullptr;
#ifndef __APPLE__
  ScreenCastPortal* portal_ = nullptr;
#endif
  QPointer<QtTray> tray_;
  std::map<std::string, QPointer<ShellWindow>> windows_;
  std::mutex notes_mutex_;
  std::vector<std::pair<QString, QString>> notes_;  // told, not yet handed to the desktop
};

void Bridge::invoke(int callId, const QString& command, const QString& argsJson) {
  app_->handle_invoke(label_, this, callId, command, argsJson);
}

void ShellWindow::closeEvent(QCloseEvent* event) { app_->on_close_event(label_, event); }

// SIGTERM and SIGINT become a quit request on the main thread (self-pipe).
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &c, 1);
}

void install_signal_handlers(QtApp* app) {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [app] {
    char buf[16];
    while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
    if (app->hooks().terminate_requested) app->hooks().terminate_requested(app->shared_from_this());
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// The largest icon the window hands the desktop. X11 sends every size of the window's
// icon to the server when the window is made (decoded and converted on the main thread
// first): with the 256 and 512 px ones that was some 50 ms of each start, for sizes no
// title bar, task bar or tray draws. Task switchers that draw larger take the icon of
// the installed desktop entry, which the window names.
constexpr int kLargestWindowIcon = 128;

// The application icon (transparent, for the window, the task switcher and the tray) in
// each size built in under :/icons/<N>x<N>/ up to kLargestWindowIcon, so no size is
// scaled from another.
QIcon application_icon() {
  QIcon icon;
  for (const QString& size : QDir(QStringLiteral(":/icons")).entryList(QDir::Dirs))
    if (size.section(QLatin1Char('x'), 0, 0).toInt() <= kLargestWindowIcon)
      icon.addFile(QStringLiteral(":/icons/%1/korvelle.png").arg(size));
  return icon;
}

}  // namespace

int run_shell(int argc, char** argv, const ShellConfig& config, const ShellHooks& hooks) {
  // A child writing to a closed pipe must fail with EPIPE, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);

  QCoreApplication::setApplicationName(qs(config.product_name));
  QCoreApplication::setApplicationVersion(qs(config.version));
  QCoreApplication::setOrganizationDomain(qs(config.bundle_id));
  // The installed desktop entry is named after the bundle identifier (Wayland app id).
  QGuiApplication::setDesktopFileName(qs(config.bundle_id));
  engine_flags::keep_hidden_timers_on_time();
#ifndef __APPLE__
  if (shell_through_xwayland(current_desktop_session(), std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY")))
    qputenv("QT_QPA_PLATFORM", "xcb");
#endif
  QApplication qt_app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(application_icon());
  render_backend::choose();

  auto app = std::make_shared<QtApp>(config, hooks);
  app->init_engine();
  install_signal_handlers(app.get());
  app->create_main_window();
#ifndef __APPLE__
  // Once the window is on its way: joining the session bus can take a while (a session
  // with no bus address starts one), and the page's start need not wait for it. Queued
  // before the setup below, which starts the idle monitor that hears these signals.
  QMetaObject::invokeMethod(
      &qt_app,
      [weak = std::weak_ptr<QtApp>(app)] {
        if (auto shell = weak.lock()) shell->listen_for_idle_signals();
      },
      Qt::QueuedConnection);
#endif

  int status = 0;
  bool setup_failed = false;
  QMetaObject::invokeMethod(
      &qt_app,
      [&] {
        if (!hooks.setup) return;
        if (auto err = hooks.setup(app)) {
          std::fprintf(stderr, "Korvelle could not start: %s\n", err->c_str());
          setup_failed = true;
          QCoreApplication::exit(1);
        }
      },
      Qt::QueuedConnection);
  status = qt_app.exec();
  if (setup_failed) {
    app->send_notifications(QDBus::Block);
    return 1;
  }
  // Windows, pages and the profile go before the application object.
  for (const auto& label : app->window_labels()) app->destroy_window(label);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return status;
}

}  // namespace korvelle::shell

#include "qt_shell.moc"
