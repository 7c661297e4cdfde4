#pragma once
// Switches of the web engine that Korvelle sets for itself, added to whatever the user
// gives in QTWEBENGINE_CHROMIUM_FLAGS.

namespace korvelle::shell::engine_flags {

// Before the first web view. A page hidden for a few minutes (the window closed to the
// tray or minimised, as for most of a recorded shift) would otherwise have its chained
// timers held back to once a minute; the page's shift boundaries, polling and reloads
// must keep their time while nobody looks.
void keep_hidden_timers_on_time();

}  // namespace korvelle::shell::engine_flags
