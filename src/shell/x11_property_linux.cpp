#include "x11_property.h"

namespace korvelle::shell::x11 {

std::vector<Atom> property_items(Display* d, Window w, Atom property, Atom type) {
  std::vector<Atom> items;
  Atom actual;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 64, False, type, &actual, &format, &count, &after, &data) == Success && data) {
    if (actual == type && format == 32) items.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    XFree(data);
  }
  return items;
}

}  // namespace korvelle::shell::x11
