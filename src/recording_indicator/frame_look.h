#pragma once
// What a recording frame looks like, for the shell that paints it: a solid line along
// each edge of the display, a lighter band under it, a soft glow further in (seen only
// where a compositing manager draws transparency), all pulsing between full and dimmed.
#include <array>
#include <chrono>
#include <cstddef>

namespace korvelle::recording_indicator::look {

struct Green {
  int r = 34, g = 197, b = 94;
};
inline constexpr Green kGreen{};

// Widths from the display's edge inwards, in logical pixels, with their opacities.
inline constexpr int kLinePx = 5;
inline constexpr double kLineAlpha = 0.95;
inline constexpr int kBandPx = 10;
inline constexpr double kBandAlpha = 0.22;
inline constexpr int kGlowPx = 56;
inline constexpr double kGlowAlpha = 0.18;

// The pulse: opacity 1 at the start and end of each cycle, 0.72 at its middle, in a
// few steps (each step repaints the edge; a smooth pulse would repaint it at the
// screen's frame rate for as long as a shift is recorded). The steps are the eased
// pulse's values at each quarter of the cycle.
inline constexpr std::chrono::milliseconds kPulseCycle{2200};
inline constexpr std::array<double, 4> kPulseSteps{1.0, 0.86, 0.72, 0.86};
inline constexpr std::chrono::milliseconds kPulseStep = kPulseCycle / kPulseSteps.size();

// The frame's opacity `elapsed` after it was shown.
constexpr double pulse_opacity(std::chrono::milliseconds elapsed) {
  if (elapsed.count() < 0) elapsed = {};
  return kPulseSteps[static_cast<std::size_t>(elapsed / kPulseStep) % kPulseSteps.size()];
}

}  // namespace korvelle::recording_indicator::look
