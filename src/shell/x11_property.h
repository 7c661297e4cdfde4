#pragma once
// X11: a window's list properties (atoms, cardinals) as the shell's X11 parts read them.
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <vector>

namespace korvelle::shell::x11 {

// The 32-bit items of the property asked for with `cookie`, of type `type` (atoms,
// cardinals); empty when the window has none. Waits for the answer: a caller with more
// to ask sends all its questions first and so waits for one round trip only.
std::vector<Atom> property_items(xcb_connection_t* c, xcb_get_property_cookie_t cookie, Atom type);

// The same, asked and answered at once.
std::vector<Atom> property_items(xcb_connection_t* c, Window w, Atom property, Atom type);

}  // namespace korvelle::shell::x11
