#pragma once
// Platform settings that keep an overlay window (a recording frame) in front of every
// other window, on every workspace and out of task bars and window lists.
#include "../recording_indicator/frame_look.h"

class QWidget;

namespace korvelle::shell::overlay {

// The band along each edge of a recording frame that is painted opaque enough to be
// seen (its line and the band under it).
inline constexpr int kFrameEdgePx = recording_indicator::look::kBandPx;

// Main thread. Safe to call again at any time; also brings the window to the front.
// Where nothing composes translucent windows onto the screen (an X server without a
// compositing manager), the window is cut down to its edge band: its transparent
// middle would otherwise be drawn black over the whole display.
void configure(QWidget* window);

}  // namespace korvelle::shell::overlay
