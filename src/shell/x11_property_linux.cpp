/*
 * Fetches an X property in one blocking round trip and copies its 32-bit items into a vector.
 */
#include "x11_property.h"

#include <cstdint>
#include <cstdlib>

namespace korvelle::shell::x11 {

std::vector<Atom> property_items(xcb_connection_t* c, xcb_get_property_cookie_t cookie, Atom type) {
  std::vector<Atom> items;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
  if (!reply) return items;
  if (reply->type == type && reply->format == 32) {
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    // The length is in bytes: 12 bytes give 3 items, each widened to Atom.
    items.assign(values, values + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return items;
}

std::vector<Atom> property_items(xcb_connection_t* c, Window w, Atom property, Atom type) {
  // Asks for at most 64 four-byte units, so later items are dropped.
  return property_items(c, xcb_get_property(c, 0, w, property, type, 0, 64), type);
}

}  // namespace korvelle::shell::x11
