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
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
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

// What a configuring reads of the window: its states and desktops, and whether a
// compositing manager runs for the X screen that shows it. Asked all at once and
// answered in one round trip (the safety round reads it every few seconds for every
// frame, and each answer waited for wakes the app twice): the window's root comes with
// the answers, so every screen's compositing-manager selection is asked for alongside.
struct Seen {
  std::vector<Atom> states;
  std::vector<Atom> desktops;
  bool composited = false;
};

Seen read(Display* d, xcb_connection_t* c, Window w, Atom state, Atom desktop) {
  const auto states = xcb_get_property(c, 0, w, state, XA_ATOM, 0, 64);
  const auto desktops = xcb_get_property(c, 0, w, desktop, XA_CARDINAL, 0, 64);
  const auto geometry = xcb_get_geometry(c, w);
  std::vector<xcb_get_selection_owner_cookie_t> owners;
  for (int screen = 0; screen < ScreenCount(d); ++screen) {
    const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
    owners.push_back(xcb_get_selection_owner(c, XInternAtom(d, selection.c_str(), False)));  // atoms are cached after the first
  }
  Seen seen;
  seen.states = x11::property_items(c, states, XA_ATOM);
  seen.desktops = x11::property_items(c, desktops, XA_CARDINAL);
  int on = DefaultScreen(d);
  if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, geometry, nullptr)) {
    for (int screen = 0; screen < ScreenCount(d); ++screen)
      if (RootWindow(d, screen) == g->root) on = screen;
    std::free(g);
  }
  for (int screen = 0; screen < static_cast<int>(owners.size()); ++screen)
    if (xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(c, owners[screen], nullptr)) {
      if (screen == on) seen.composited = owner->owner != XCB_NONE;
      std::free(owner);
    }
  return seen;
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
  if (!window || !x11 || !x11->display() || !x11->connection()) return;
  Display* d = x11->display();
  const Window w = static_cast<Window>(window->winId());
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom desktop = XInternAtom(d, "_NET_WM_DESKTOP", False);
  const std::vector<Atom> wanted = {
      XInternAtom(d, "_NET_WM_STATE_STICKY", False), XInternAtom(d, "_NET_WM_STATE_ABOVE", False),
      XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False), XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False)};

  // Keep whatever states the window has (Qt and the window manager keep some) and add
  // ours. This runs every few seconds for every frame: hints the window already carries
  // are not set or asked for again, since each change wakes Qt and the window manager.
  Seen seen = read(d, x11->connection(), w, state, desktop);
  std::vector<Atom>& states = seen.states;
  bool states_missing = false;
  for (Atom a : wanted)
    if (std::find(states.begin(), states.end(), a) == states.end()) {
      states.push_back(a);
      states_missing = true;
    }
  const std::vector<Atom>& desktops = seen.desktops;
  const bool desktop_missing = desktops.size() != 1 || (desktops[0] & 0xFFFFFFFF) != static_cast<Atom>(kAllDesktops);
  if (states_missing)
    XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(states.data()),
                    static_cast<int>(states.size()));
  if (desktop_missing) {
    const long all = kAllDesktops;
    XChangeProperty(d, w, desktop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&all), 1);
  }

  const QRegion band = seen.composited ? QRegion() : edge_band(window);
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
