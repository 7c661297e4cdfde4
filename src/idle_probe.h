#pragma once
// What the idle monitor asks the system: is the screen locked, is the main display
// asleep. The answers come from the platform (macOS: `ioreg` and CoreGraphics in
// idle_probe_macos.cpp; Linux: the shell's D-Bus and X11 probes).
#include <string_view>

namespace korvelle::idle_probe {

// Reads the output of `ioreg -n Root -d1`: the screen is locked when the first line
// naming "CGSSessionScreenIsLocked" gives it the value Yes ("= Yes", or "=Yes" as in
// the compact console-users dictionary). Later lines do not count.
bool ioreg_says_locked(std::string_view output);

#ifdef __APPLE__
bool screen_locked_macos();        // runs ioreg; false when it cannot run
bool main_display_asleep_macos();  // CGDisplayIsAsleep(CGMainDisplayID())
#endif

}  // namespace korvelle::idle_probe
