// Test tool: acts on a top-level X11 window found by its title, as a window manager would.
// WINDOW is a title (every window with exactly that title) or a window id (0x1c00007,
// as `list` prints it: that window alone).
//   x11-window close WINDOW   asks the window to close (WM_DELETE_WINDOW), like its close button
//   x11-window state WINDOW   prints "viewable" when a window with that title is shown, else "unmapped"
//                             (Qt keeps a hidden leader window with the same title)
//   x11-window minimize WINDOW  iconifies the shown window: WM_STATE Iconic, _NET_WM_STATE_HIDDEN, unmapped
//   x11-window restore WINDOW   maps an iconified window again in the normal state
//   x11-window list WINDOW    prints one line per window: "ID viewable|unmapped WIDTHxHEIGHT+X+Y"
//   x11-window cover WINDOW   maps a plain window exactly over the shown one and keeps it
//                             there until stopped (prints "covered" once it is up)
//   x11-window pixel X Y      prints the screen's colour at X,Y as "R G B" (0-255)
//   x11-window destroy WINDOW destroys the window, as any X client may do to another's
//   x11-window unmap WINDOW   unmaps the window (withdraws it) behind its owner's back
//   x11-window move WINDOW X Y  moves the window's top left corner to X,Y on the screen
// Exits 1 when no window has the title or id.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// A window id as `list` prints it, or 0 when `arg` is not one.
Window window_id(const char* arg) {
  if (std::strncmp(arg, "0x", 2) != 0 || !arg[2]) return 0;
  char* end = nullptr;
  const unsigned long id = std::strtoul(arg + 2, &end, 16);
  return *end == '\0' ? static_cast<Window>(id) : 0;
}

// `w`'s place on the screen.
bool geometry(Display* d, Window w, XWindowAttributes& attrs, int& x, int& y) {
  if (!XGetWindowAttributes(d, w, &attrs)) return false;
  Window child;
  return XTranslateCoordinates(d, w, attrs.root, 0, 0, &x, &y, &child);
}

volatile std::sig_atomic_t stop_covering = 0;

// Maps a plain grey window over `target` and keeps it up until a signal ends the tool.
int cover(Display* d, Window target) {
  XWindowAttributes attrs;
  int x = 0, y = 0;
  if (!geometry(d, target, attrs, x, y) || attrs.map_state != IsViewable) return 1;
  XSetWindowAttributes set{};
  set.override_redirect = True;  // placed exactly, even under a window manager
  set.background_pixel = 0x808080;
  const Window w = XCreateWindow(d, attrs.root, x, y, attrs.width, attrs.height, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &set);
  XStoreName(d, w, "x11-window cover");
  XMapRaised(d, w);
  XSync(d, False);
  std::printf("covered\n");
  std::fflush(stdout);
  std::signal(SIGTERM, [](int) { stop_covering = 1; });
  std::signal(SIGINT, [](int) { stop_covering = 1; });
  while (!stop_covering) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return 0;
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
  const std::string action = argc == 3 || (argc == 4 && std::strcmp(argv[1], "pixel") == 0) ||
                                   (argc == 5 && std::strcmp(argv[1], "move") == 0)
                               ? argv[1]
                               : "";
  if (action != "close" && action != "state" && action != "minimize" && action != "restore" && action != "list" &&
      action != "cover" && action != "pixel" && action != "destroy" && action != "unmap" && action != "move") {
    std::fprintf(stderr,
                 "usage: x11-window close|state|minimize|restore|list|cover|destroy|unmap WINDOW, x11-window move "
                 "WINDOW X Y, or x11-window pixel X Y\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display\n");
    return 2;
  }
  if (action == "pixel") {
    const Window root = DefaultRootWindow(d);
    XImage* image = XGetImage(d, root, std::atoi(argv[2]), std::atoi(argv[3]), 1, 1, AllPlanes, ZPixmap);
    if (!image) {
      std::fprintf(stderr, "no pixel at %s,%s\n", argv[2], argv[3]);
      return 1;
    }
    const unsigned long p = XGetPixel(image, 0, 0);
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) mask >>= 1, ++shift;
      return mask ? static_cast<int>(((pixel >> shift) & mask) * 255 / mask) : 0;
    };
    std::printf("%d %d %d\n", channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask));
    XDestroyImage(image);
    XCloseDisplay(d);
    return 0;
  }
  std::vector<Window> windows;
  if (const Window id = window_id(argv[2])) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, id, &attrs)) windows.push_back(id);
  } else {
    find(d, DefaultRootWindow(d), argv[2], windows);
  }
  if (windows.empty()) return 1;
  if (action == "list") {
    for (Window w : windows) {
      XWindowAttributes attrs;
      int x = 0, y = 0;
      if (!geometry(d, w, attrs, x, y)) continue;
      std::printf("0x%lx %s %dx%d+%d+%d\n", w, attrs.map_state == IsViewable ? "viewable" : "unmapped", attrs.width,
                  attrs.height, x, y);
    }
    XCloseDisplay(d);
    return 0;
  }
  if (action == "move") {
    for (Window w : windows) XMoveWindow(d, w, std::atoi(argv[3]), std::atoi(argv[4]));
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }
  if (action == "destroy" || action == "unmap") {
    for (Window w : windows) {
      if (action == "destroy") XDestroyWindow(d, w);
      else XUnmapWindow(d, w);
    }
    XCloseDisplay(d);
    return 0;
  }
  if (action == "cover") {
    for (Window w : windows) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return cover(d, w);
    }
    return 1;
  }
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
