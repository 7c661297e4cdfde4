#pragma once
// The green frame shown on every display while recording: one click-through,
// always-on-top, transparent window per display. The shell keeps each in front as the
// desktop reports changes (where it can), a slow round of the watcher re-applies the
// settings everywhere, and a frame another program destroys or unmaps comes back.
#include <chrono>
#include <string>

#include "../app_handle.h"

namespace korvelle::recording_indicator {

inline constexpr const char* kNoDisplaysText = "No displays found for recording indicator.";
// The watcher's round: a safety net behind the desktop's own reports.
inline constexpr std::chrono::milliseconds kWatchInterval{5000};
// The frame windows' own title.
inline constexpr const char* kFrameTitle = "Korvelle recording frame";

// Removes any frames left over, puts a frame on every display and starts the watcher.
// Returns at once; the windows are made on the main thread and a failure is printed.
void show_recording_indicator(const AppPtr& app);
// The same, on the main thread; answers the failure text (also printed).
std::optional<std::string> show_recording_indicator_inner(const AppPtr& app);
void close_frame_windows(const AppPtr& app);

// The window settings of the frame on display `index`.
WindowOptions frame_window_options(std::size_t index, const DisplayInfo& display);

namespace space_watch {
void start(const AppPtr& app);
void stop();
bool running();  // a watch loop is still alive (ends at once after stop)
bool active();   // frames are up for a recording (between start and stop)
// Brings every frame window back to the front (main thread tasks).
void refresh_overlays(const AppPtr& app);
}  // namespace space_watch

}  // namespace korvelle::recording_indicator
