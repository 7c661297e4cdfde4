// X11: the EWMH hints a window manager reads for an overlay. Set as properties (read
// when the window is mapped) and, for a mapped window, also asked for through the root
// window as EWMH requires. Other platforms (Wayland) have no such hints: nothing to do.
// Without a compositing manager (no owner of _NET_WM_CM_Sn) the window is shaped to its
// edge band.
#include <QGuiApplication>
#include <QRegion>
#include <QtGui/qguiapplication_platform.h>
#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "overlay.h"
#include "x11_property.h"

namespace korvelle::shell::overlay {

namespace {

constexpr long kAllDesktops = 0xFFFFFFFF;
constexpr long kNetWmStateAdd = 1;

void send_to_root(Display* d, Window w, Atom message, long a0, long a1, long a2) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = message;
  e.xclient.format = 32;
  e.xclient.data.l[0] = a0;
  e.xclient.data.l[1] = a1;
  e.xclient.data.l[2] = a2;
  e.xclient.data.l[3] = 1;  // from an application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// Whether a compositing manager runs for the X screen that shows `w`.
bool composited(Display* d, Window w) {
  XWindowAttributes attributes{};
  int screen = DefaultScreen(d);
  if (XGetWindowAttributes(d, w, &attributes) && attributes.screen) screen = XScreenNumberOfScreen(attributes.screen);
  const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
  return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None;
}

// The window's edge band, or nothing when the window is too small to have a middle.
QRegion edge_band(const QWidget* window) {
  const QRect whole(QPoint(0, 0), window->size());
  const QRect middle = whole.adjusted(kFrameEdgePx, kFrameEdgePx, -kFrameEdgePx, -kFrameEdgePx);
  if (!middle.isValid()) return {};
  return QRegion(whole).subtracted(QRegion(middle));
}

}  // namespace

void configure(QWidget* window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!window || !x11 || !x11->display()) return;
  Display* d = x11->display();
  const Window w = static_cast<Window>(window->winId());
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom desktop = XInternAtom(d, "_NET_WM_DESKTOP", False);
  const std::vector<Atom> wanted = {
      XInternAtom(d, "_NET_WM_STATE_STICKY", False), XInternAtom(d, "_NET_WM_STATE_ABOVE", False),
      XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False), XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False)};

  // Keep whatever states the window has (Qt and the window manager keep some) and add
  // ours. This runs twice a second for every frame: hints the window already carries
  // are not set or asked for again, since each change wakes Qt and the window manager.
  std::vector<Atom> states = x11::property_items(d, w, state, XA_ATOM);
  bool states_missing = false;
  for (Atom a : wanted)
    if (std::find(states.begin(), states.end(), a) == states.end()) {
      states.push_back(a);
      states_missing = true;
    }
  const std::vector<Atom> desktops = x11::property_items(d, w, desktop, XA_CARDINAL);
  const bool desktop_missing = desktops.size() != 1 || (desktops[0] & 0xFFFFFFFF) != static_cast<Atom>(kAllDesktops);
  if (states_missing)
    XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(states.data()),
                    static_cast<int>(states.size()));
  if (desktop_missing) {
    const long all = kAllDesktops;
    XChangeProperty(d, w, desktop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&all), 1);
  }

  const QRegion band = composited(d, w) ? QRegion() : edge_band(window);
  if (band.isEmpty()) {
    window->clearMask();
  } else {
    window->setMask(band);
  }

  if (window->isVisible()) {
    if (states_missing) {
      send_to_root(d, w, state, kNetWmStateAdd, static_cast<long>(wanted[0]), static_cast<long>(wanted[1]));
      send_to_root(d, w, state, kNetWmStateAdd, static_cast<long>(wanted[2]), static_cast<long>(wanted[3]));
    }
    if (desktop_missing) send_to_root(d, w, desktop, kAllDesktops, 0, 0);
    window->raise();
  }
  XFlush(d);
}

}  // namespace korvelle::shell::overlay
