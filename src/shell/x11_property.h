#pragma once
// X11: a window's list properties (atoms, cardinals) as the shell's X11 parts read them.
#include <X11/Xlib.h>

#include <vector>

namespace korvelle::shell::x11 {

// The 32-bit items of a window property of type `type` (atoms, cardinals); empty when
// the window has none.
std::vector<Atom> property_items(Display* d, Window w, Atom property, Atom type);

}  // namespace korvelle::shell::x11
