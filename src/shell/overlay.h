#pragma once
// Platform settings that keep an overlay window (a recording frame) in front of every
// other window, on every workspace and out of task bars and window lists.
class QWidget;

namespace korvelle::shell::overlay {

// The band along each edge of a recording frame that its page paints opaque enough to
// be seen (ui/src/recording-indicator.css: a 5 px line and a 10 px halo).
inline constexpr int kFrameEdgePx = 10;

// Main thread. Safe to call again at any time; also brings the window to the front.
// Where nothing composes translucent windows onto the screen (an X server without a
// compositing manager), the window is cut down to its edge band: its transparent
// middle would otherwise be drawn black over the whole display.
void configure(QWidget* window);

}  // namespace korvelle::shell::overlay
