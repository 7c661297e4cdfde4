#pragma once
// Whether the system lets Korvelle capture the screen.
//
// macOS asks the user under System Settings → Privacy & Security → Screen Recording.
// X11 has no such gate: any client of the display may read the screen, so both answer
// true on Linux; a missing display or a Wayland session is reported when the capture
// starts.
namespace korvelle::recorder {

// Whether capture is allowed now; never shows a prompt.
bool check_screen_permission();
// The same, but when capture is not yet allowed the system may ask the user.
bool request_screen_permission();

}  // namespace korvelle::recorder
