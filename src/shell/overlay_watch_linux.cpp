// X11, read from Qt's own connection in a native event filter:
//   - the frame's PropertyNotify of _NET_WM_STATE or _NET_WM_DESKTOP: hints changed;
//   - its DestroyNotify or UnmapNotify while Qt shows it: another program took it away;
//   - XFixes' selection notice for _NET_WM_CM_Sn of its screen: a compositing manager
//     came or went;
//   - ConfigureNotify and MapNotify of its root's children: a window was raised or
//     mapped, possibly over the frame.
// Other platforms (Wayland) get nothing here.
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "overlay.h"
#include "overlay_watch.h"

namespace korvelle::shell::overlay_watch {

namespace {

// Coalesces a burst of reports (a window dragged over the frame sends one per step)
// into one check.
constexpr int kSettleMs = 100;

// Root windows the watches asked events of, and how many watches share each: the
// events are taken back when the last frame on a screen goes.
std::map<Window, int> watched_roots;
// The X windows of every watched frame, so frames do not take turns raising each other.
std::set<Window> frame_ids;

Window top_level_of(Display* d, Window w) {
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return w;
    if (children) XFree(children);
    if (!parent || parent == root) return w;
    w = parent;
  }
}

class OverlayWatch : public QObject, public QAbstractNativeEventFilter {
 public:
  OverlayWatch(QWidget* window, std::function<void()> lost, Display* display)
      : QObject(window), window_(window), lost_(std::move(lost)), display_(display) {
    state_atom_ = XInternAtom(display_, "_NET_WM_STATE", False);
    desktop_atom_ = XInternAtom(display_, "_NET_WM_DESKTOP", False);
    int error_base = 0;
    has_xfixes_ = XFixesQueryExtension(display_, &xfixes_event_base_, &error_base);
    configure_.setSingleShot(true);
    configure_.setInterval(kSettleMs);
    connect(&configure_, &QTimer::timeout, this, [this] {
      if (window_->isVisible()) overlay::configure(window_);
    });
    restack_.setSingleShot(true);
    restack_.setInterval(kSettleMs);
    connect(&restack_, &QTimer::timeout, this, [this] { raise_if_covered(); });
    window_->installEventFilter(this);
    qApp->installNativeEventFilter(this);
  }

  ~OverlayWatch() override {
    qApp->removeNativeEventFilter(this);
    release_root();
    frame_ids.erase(window_id_);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !window_id_) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const int kind = event->response_type & ~0x80;
    switch (kind) {
      case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (e->window == window_id_ && (e->atom == state_atom_ || e->atom == desktop_atom_)) configure_.start();
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        if (e->window == window_id_) taken_away();
        break;
      }
      case XCB_UNMAP_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
        if (e->window == window_id_ && e->event == window_id_) taken_away();
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (e->event == root_ && e->window != root_) restack_.start();
        break;
      }
      case XCB_MAP_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
        if (e->event == root_ && e->window != root_) restack_.start();
        break;
      }
      default:
        if (has_xfixes_ && kind == xfixes_event_base_ + XFixesSelectionNotify) {
          // On the wire: type, subtype, sequence, then the window the notice was asked
          // on (the root).
          std::uint32_t on = 0;
          std::memcpy(&on, static_cast<const std::uint8_t*>(message) + 4, sizeof on);
          if (on == root_) configure_.start();
        }
        break;
    }
    return false;  // Qt handles every event as before
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Asked once the window has its native window (made with the settings it is shown
    // with: a translucent window needs its own kind of X window), and again when Qt makes
    // a new one.
    if (watched != window_ || !window_->testAttribute(Qt::WA_WState_Created)) return false;
    if (event->type() == QEvent::WinIdChange || (event->type() == QEvent::Show && !window_id_)) select_events();
    return false;
  }

 private:
  // Adds the events the watch reads to those Qt asked for, on the frame and its root.
  void select_events() {
    frame_ids.erase(window_id_);
    window_id_ = 0;
    const Window w = static_cast<Window>(window_->winId());
    XWindowAttributes attributes{};
    if (!w || !XGetWindowAttributes(display_, w, &attributes)) return;
    XSelectInput(display_, w, attributes.your_event_mask | StructureNotifyMask | PropertyChangeMask);
    window_id_ = static_cast<xcb_window_t>(w);
    frame_ids.insert(w);
    if (attributes.root != root_) {
      release_root();
      take_root(attributes.root, XScreenNumberOfScreen(attributes.screen));
    }
    XFlush(display_);
  }

  void take_root(Window root, int screen) {
    root_ = root;
    if (watched_roots[root]++ > 0) return;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, root, &attributes))
      XSelectInput(display_, root, attributes.your_event_mask | SubstructureNotifyMask);
    if (has_xfixes_) {
      const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
      XFixesSelectSelectionInput(display_, root, XInternAtom(display_, selection.c_str(), False),
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      cm_selection_ = XInternAtom(display_, selection.c_str(), False);
    }
  }

  void release_root() {
    if (!root_) return;
    const Window root = root_;
    root_ = 0;
    if (--watched_roots[root] > 0) return;
    watched_roots.erase(root);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, root, &attributes))
      XSelectInput(display_, root, attributes.your_event_mask & ~SubstructureNotifyMask);
    if (has_xfixes_ && cm_selection_) XFixesSelectSelectionInput(display_, root, cm_selection_, 0);
    XFlush(display_);
  }

  // Raises the frame when a window other than the frames is stacked above it.
  void raise_if_covered() {
    if (!window_->isVisible() || !window_id_ || !root_) return;
    const Window mine = top_level_of(display_, window_id_);
    std::set<Window> frames;
    for (Window f : frame_ids) frames.insert(top_level_of(display_, f));
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root_, &root, &parent, &children, &count)) return;
    bool above_me = false, covered = false;
    for (unsigned int i = 0; i < count && !covered; ++i) {  // bottom to top
      if (children[i] == mine) {
        above_me = true;
        continue;
      }
      if (!above_me || frames.count(children[i])) continue;
      XWindowAttributes attributes{};
      covered = XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable;
    }
    if (children) XFree(children);
    if (covered) window_->raise();
  }

  void taken_away() {
    if (!window_->isVisible() || reported_) return;
    reported_ = true;  // the owner replaces the window
    QMetaObject::invokeMethod(this, [this] { lost_(); }, Qt::QueuedConnection);
  }

  QWidget* window_;
  std::function<void()> lost_;
  Display* display_;
  xcb_window_t window_id_ = 0;
  Window root_ = 0;
  Atom state_atom_ = None;
  Atom desktop_atom_ = None;
  Atom cm_selection_ = None;
  bool has_xfixes_ = false;
  int xfixes_event_base_ = 0;
  bool reported_ = false;
  QTimer configure_;
  QTimer restack_;
};

}  // namespace

void watch(QWidget* window, std::function<void()> lost) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!window || !x11 || !x11->display()) return;
  new OverlayWatch(window, std::move(lost), x11->display());
}

}  // namespace korvelle::shell::overlay_watch
