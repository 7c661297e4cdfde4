/*
 * Gathers desktop announcements from three independent sources into one listener object, which
 * records what it hears in flags shared by the whole file and then runs the caller's callback. Two
 * D-Bus sources change the flags; the X event only runs the callback. Each source gives up quietly
 * when its bus, session or extension is absent, so the others still work. The application object
 * must exist before the start, because it owns the listener and receives its event filter.
 */
#include "idle_signals_linux.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QObject>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <xcb/xcb.h>

#include <atomic>
#include <unistd.h>

#include "../desktop_session.h"

namespace korvelle::shell::idle_signals {

namespace {

// Atomic, so the query functions below can read these without a lock while the listener writes
// them. Screen saver and session keep separate flags, so ending one does not clear the other.
std::atomic<bool> saver_active{false};
std::atomic<bool> session_locked{false};
std::atomic<bool> any_source{false};

const QString kLogin = QStringLiteral("org.freedesktop.login1");

class Listener : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit Listener(std::function<void()> heard) : QObject(qApp), heard_(std::move(heard)) {}

  void listen_session_bus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    struct Saver {
      const char* service;
      const char* path;
    };
    // The service name is passed twice because each of these screen savers uses it as its
    // interface name too. The match needs no running service, so one that starts later is heard as
    // well.
    for (const Saver& s : {Saver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
                           Saver{"org.freedesktop.ScreenSaver", "/ScreenSaver"},
                           Saver{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"}})
      bus.connect(QString::fromLatin1(s.service), QString::fromLatin1(s.path), QString::fromLatin1(s.service),
                  QStringLiteral("ActiveChanged"), this, SLOT(active_changed(bool)));
    // A screen saver that goes away takes its word with it.
    auto* gone = new QDBusServiceWatcher(this);
    gone->setConnection(bus);
    gone->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    gone->addWatchedService(QStringLiteral("org.freedesktop.ScreenSaver"));
    gone->addWatchedService(QStringLiteral("org.gnome.ScreenSaver"));
    connect(gone, &QDBusServiceWatcher::serviceUnregistered, this, [this] { active_changed(false); });
    any_source = true;
  }

  // logind announces on this session's own object, found by the process's id.
  void listen_system_bus() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return;
    QDBusMessage ask = QDBusMessage::createMethodCall(kLogin, QStringLiteral("/org/freedesktop/login1"),
                                                      QStringLiteral("org.freedesktop.login1.Manager"),
                                                      QStringLiteral("GetSessionByPID"));
    ask.setArguments({static_cast<uint>(::getpid())});
    // Asked without blocking the start. The logind source therefore counts only once the answer
    // arrives, at most 5 seconds later, and watched() can still be false until then.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
      // Deferred because this runs inside the watcher's own signal; the reply read next still
      // needs it alive.
      watcher->deleteLater();
      QDBusPendingReply<QDBusObjectPath> reply = *watcher;
      if (reply.isError()) return;  // not in a logind session
      QDBusConnection bus = QDBusConnection::systemBus();
      const QString path = reply.value().path();
      const QString iface = QStringLiteral("org.freedesktop.login1.Session");
      bus.connect(kLogin, path, iface, QStringLiteral("Lock"), this, SLOT(locked()));
      bus.connect(kLogin, path, iface, QStringLiteral("Unlock"), this, SLOT(unlocked()));
      any_source = true;
    });
  }

  void listen_x_screen_saver() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    // XWayland's screen saver says nothing of a Wayland desktop's screens.
    if (current_desktop_session() == DesktopSession::Wayland) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->display()) return;
    Display* d = x11->display();
    int error_base = 0;
    if (!XScreenSaverQueryExtension(d, &saver_event_base_, &error_base)) return;
    for (int screen = 0; screen < ScreenCount(d); ++screen)
      XScreenSaverSelectInput(d, RootWindow(d, screen), ScreenSaverNotifyMask);
    XFlush(d);
    // Installed only after the query has filled in the event base that the filter compares
    // against.
    qApp->installNativeEventFilter(this);
    any_source = true;
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client and is masked off. With an event base of
    // 92, both 92 and 220 (92 + 128) match, as ScreenSaverNotify is 0.
    if ((event->response_type & ~0x80) == saver_event_base_ + ScreenSaverNotify) heard_();
    return false;
  }

 public slots:
  void active_changed(bool active) {
    // Stored before the callback runs, so a callback that asks said_locked() gets the new state.
    saver_active = active;
    heard_();
  }
  void locked() {
    session_locked = true;
    heard_();
  }
  void unlocked() {
    session_locked = false;
    heard_();
  }

 private:
  std::function<void()> heard_;
  int saver_event_base_ = -1;
};

}  // namespace

// The callback must not be empty, since the handlers call it unchecked.
void start(std::function<void()> heard) {
  auto* listener = new Listener(std::move(heard));
  listener->listen_session_bus();
  listener->listen_system_bus();
  listener->listen_x_screen_saver();
}

bool watched() { return any_source; }

// After a lock and a screen saver that starts and stops, this stays true until the unlock arrives.
bool said_locked() { return saver_active || session_locked; }

}  // namespace korvelle::shell::idle_signals

// Xlib's macro of that name would stand in the meta-object code's QMetaType::Bool.
#undef Bool
#include "idle_signals_linux.moc"
