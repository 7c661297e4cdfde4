#pragma once
// Linux: the desktop's own announcements of a lock or a blanked screen, heard as they
// come instead of asked for: the screen saver's ActiveChanged on the session bus
// (org.freedesktop.ScreenSaver at either of its paths, org.gnome.ScreenSaver), logind's
// Lock and Unlock of this session on the system bus, and the X screen saver's notice
// (MIT-SCREEN-SAVER) outside Wayland.
#include <functional>

namespace korvelle::shell::idle_signals {

// Main thread, once. `heard` runs on the main thread after each announcement.
void start(std::function<void()> heard);
// Whether any source of announcements could be listened to.
bool watched();
// What the latest announcements said: a screen saver active or the session locked (and
// not since undone).
bool said_locked();

}  // namespace korvelle::shell::idle_signals
