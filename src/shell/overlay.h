#pragma once
// Platform settings that keep an overlay window (a recording frame) in front of every
// other window, on every workspace and out of task bars and window lists.
class QWidget;

namespace korvelle::shell::overlay {

// Main thread. Safe to call again at any time; also brings the window to the front.
void configure(QWidget* window);

}  // namespace korvelle::shell::overlay
