#pragma once
// Keeps an overlay window (a recording frame) as the desktop reports what happens to
// it, instead of asking over and over: the settings go back on when another program
// takes its hints off, a window raised over it, or a compositing manager that starts or
// stops (the frame's shape depends on it); and the owner hears when another program
// destroys or unmaps the shown window.
#include <functional>

class QWidget;

namespace korvelle::shell::overlay_watch {

// Main thread; the watch lives as long as `window`. `lost` runs later on the main
// thread, never from inside the report.
void watch(QWidget* window, std::function<void()> lost);

}  // namespace korvelle::shell::overlay_watch
