/*
 * Classifies the desktop session, an explicit type outranking the Wayland display name, and
 * derives from it whether windows go through XWayland.
 */
#include "desktop_session.h"

#include <cstdlib>

namespace korvelle {

DesktopSession desktop_session_from(const char* xdg_session_type, const char* wayland_display) {
  const std::string_view type = xdg_session_type ? xdg_session_type : "";
  if (type == "wayland") return DesktopSession::Wayland;
  if (type == "x11") return DesktopSession::X11;
  // An empty string counts as unset: type "tty" with an empty WAYLAND_DISPLAY gives X11.
  return wayland_display && *wayland_display ? DesktopSession::Wayland : DesktopSession::X11;
}

DesktopSession current_desktop_session() {
  return desktop_session_from(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

bool shell_through_xwayland(DesktopSession session, const char* qt_qpa_platform, const char* display) {
  return session == DesktopSession::Wayland && !(qt_qpa_platform && *qt_qpa_platform) && display && *display;
}

}  // namespace korvelle
