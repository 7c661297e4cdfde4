// Test tool: acts on a top-level X11 window found by its title, as a window manager would.
//   x11-window close TITLE   asks the window to close (WM_DELETE_WINDOW), like its close button
//   x11-window state TITLE   prints "viewable" when a window with that title is shown, else "unmapped"
//                            (Qt keeps a hidden leader window with the same title)
//   x11-window minimize TITLE  iconifies the shown window: WM_STATE Iconic, _NET_WM_STATE_HIDDEN, unmapped
//   x11-window restore TITLE   maps an iconified window again in the normal state
// Exits 1 when no window has the title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string title_of(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

void find(Display* d, Window w, const std::string& title, std::vector<Window>& out) {
  if (title_of(d, w) == title) out.push_back(w);
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) find(d, children[i], title, out);
  if (children) XFree(children);
}

void set_wm_state(Display* d, Window w, bool iconic) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const long data[2] = {iconic ? IconicState : NormalState, None};
  XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(data), 2);
  const Atom net_state = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  if (iconic) {
    XChangeProperty(d, w, net_state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&hidden), 1);
  } else {
    XDeleteProperty(d, w, net_state);
  }
}

// Iconifies or restores `w` as a window manager does.
void iconify(Display* d, Window w, bool iconic) {
  set_wm_state(d, w, iconic);
  if (iconic) {
    XUnmapWindow(d, w);
  } else {
    XMapWindow(d, w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc == 3 ? argv[1] : "";
  if (action != "close" && action != "state" && action != "minimize" && action != "restore") {
    std::fprintf(stderr, "usage: x11-window close|state|minimize|restore TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display\n");
    return 2;
  }
  std::vector<Window> windows;
  find(d, DefaultRootWindow(d), argv[2], windows);
  if (windows.empty()) return 1;
  if (std::strcmp(argv[1], "state") == 0) {
    bool viewable = false;
    for (Window w : windows) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) viewable = true;
    }
    std::printf("%s\n", viewable ? "viewable" : "unmapped");
    XCloseDisplay(d);
    return 0;
  }
  if (action == "minimize" || action == "restore") {
    for (Window w : windows) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(d, w, &attrs)) continue;
      // The shown window (not Qt's hidden leader), or the one minimised before.
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      const Atom wm_state = XInternAtom(d, "WM_STATE", False);
      bool iconic = false;
      if (XGetWindowProperty(d, w, wm_state, 0, 2, False, wm_state, &type, &format, &n, &after, &data) == Success && data) {
        iconic = n > 0 && reinterpret_cast<long*>(data)[0] == IconicState;
        XFree(data);
      }
      if (action == "minimize" && attrs.map_state == IsViewable) iconify(d, w, true);
      if (action == "restore" && iconic) iconify(d, w, false);
    }
    XCloseDisplay(d);
    return 0;
  }
  for (Window w : windows) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
  }
  XCloseDisplay(d);
  return 0;
}
