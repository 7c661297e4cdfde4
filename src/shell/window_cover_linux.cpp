// X11: the window's VisibilityNotify (needs VisibilityChangeMask) says when it is fully
// covered, and a PropertyNotify of its _NET_WM_STATE when the window manager marks it
// hidden. Both come through Qt's own X connection, read in a native event filter.
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>

#include "window_cover.h"
#include "x11_property.h"

namespace korvelle::shell::window_cover {

namespace {

// How long a cover must last before the page rests. Each change of the page's
// visibility wakes its visibility handlers (the account reloads, as on focus), so a
// window passing over or a quick switch to another window changes nothing; an uncover
// wakes the page at once.
constexpr std::chrono::milliseconds kSettle{1000};

class CoverWatch : public QObject, public QAbstractNativeEventFilter {
 public:
  CoverWatch(QWidget* window, QWebEnginePage* page, Display* display, xcb_connection_t* connection)
      : QObject(window), window_(window), page_(page), display_(display), connection_(connection) {
    state_atom_ = XInternAtom(display_, "_NET_WM_STATE", False);
    hidden_atom_ = XInternAtom(display_, "_NET_WM_STATE_HIDDEN", False);
    settle_.setSingleShot(true);
    settle_.setInterval(kSettle);
    connect(&settle_, &QTimer::timeout, this, [this] { apply(); });
    window_->installEventFilter(this);
    select_events();
    qApp->installNativeEventFilter(this);
  }
  ~CoverWatch() override { qApp->removeNativeEventFilter(this); }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !window_id_) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & ~0x80) {
      case XCB_VISIBILITY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_visibility_notify_event_t*>(event);
        if (e->window != window_id_) break;
        covered_ = e->state == XCB_VISIBILITY_FULLY_OBSCURED;
        changed();
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (e->window != window_id_ || e->atom != state_atom_) break;
        marked_hidden_ = has_hidden_state();
        changed();
        break;
      }
      default:
        break;
    }
    return false;  // Qt handles every event as before
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_) return false;
    switch (event->type()) {
      case QEvent::WinIdChange:
        select_events();
        break;
      case QEvent::Hide:
        // The view rests the page itself while the window is hidden, and wakes it when
        // shown; the desktop reports the cover afresh once the window is mapped again.
        settle_.stop();
        covered_ = marked_hidden_ = resting_ = false;
        break;
      default:
        break;
    }
    return false;
  }

 private:
  // Adds the events the watch reads to those Qt asked for on the window.
  void select_events() {
    window_id_ = 0;
    if (!window_->testAttribute(Qt::WA_WState_Created)) window_->winId();
    const Window w = static_cast<Window>(window_->winId());
    XWindowAttributes attributes{};
    if (!w || !XGetWindowAttributes(display_, w, &attributes)) return;
    XSelectInput(display_, w, attributes.your_event_mask | VisibilityChangeMask | PropertyChangeMask);
    XFlush(display_);
    window_id_ = static_cast<xcb_window_t>(w);
  }

  bool has_hidden_state() {
    const auto states = x11::property_items(connection_, window_id_, state_atom_, XA_ATOM);
    return std::find(states.begin(), states.end(), hidden_atom_) != states.end();
  }

  bool unseen() const { return covered_ || marked_hidden_; }

  void changed() {
    if (unseen()) {
      if (!resting_ && !settle_.isActive()) settle_.start();
      return;
    }
    settle_.stop();
    apply();
  }

  void apply() {
    const bool rest = unseen() && window_->isVisible();
    if (rest == resting_ || !page_) return;
    resting_ = rest;
    page_->setVisible(!rest);
  }

  QWidget* window_;
  QPointer<QWebEnginePage> page_;
  Display* display_;
  xcb_connection_t* connection_;
  xcb_window_t window_id_ = 0;
  Atom state_atom_ = None;
  Atom hidden_atom_ = None;
  QTimer settle_;
  bool covered_ = false;
  bool marked_hidden_ = false;
  bool resting_ = false;
};

}  // namespace

void watch(QWidget* window, QWebEnginePage* page) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!window || !page || !x11 || !x11->display() || !x11->connection()) return;
  new CoverWatch(window, page, x11->display(), x11->connection());
}

}  // namespace korvelle::shell::window_cover
