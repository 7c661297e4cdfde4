#pragma once
// Which kind of desktop session Korvelle runs in on Linux: it decides how the screen is
// recorded (x11grab or the desktop portal's screen cast), how the shell reaches the
// display and which idle checks apply.
#include <string_view>

namespace korvelle {

enum class DesktopSession { X11, Wayland };

// From XDG_SESSION_TYPE ("wayland" or "x11"); when that names neither (unset, "tty",
// "unspecified"), a set WAYLAND_DISPLAY means Wayland. Null pointers count as unset.
DesktopSession desktop_session_from(const char* xdg_session_type, const char* wayland_display);

// The same, from this process's environment.
DesktopSession current_desktop_session();

// Whether the shell's windows go through XWayland (Qt's "xcb") in this session: on
// Wayland, when XWayland is there (DISPLAY) and the user chose no Qt platform
// (QT_QPA_PLATFORM). The recording frame must stay above every window, on every
// workspace and let clicks through, which Wayland's own window protocols in Qt do not
// offer to an ordinary window.
bool shell_through_xwayland(DesktopSession session, const char* qt_qpa_platform, const char* display);

}  // namespace korvelle
