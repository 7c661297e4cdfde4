// Test tool: acts on a top-level X11 window found by its title, as a window manager would.
//   x11-window close TITLE   asks the window to close (WM_DELETE_WINDOW), like its close button
//   x11-window state TITLE   prints "viewable" when a window with that title is shown, else "unmapped"
//                            (Qt keeps a hidden leader window with the same title)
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "close") != 0 && std::strcmp(argv[1], "state") != 0)) {
    std::fprintf(stderr, "usage: x11-window close|state TITLE\n");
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
