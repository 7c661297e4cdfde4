#pragma once
// The green frame shown on every display while recording.
#include "../app_handle.h"

namespace korvelle::recording_indicator {

void show_recording_indicator(const AppPtr& app);
void close_frame_windows(const AppPtr& app);

namespace space_watch {
void stop();
}

}  // namespace korvelle::recording_indicator
