#include "recording_indicator.h"

#include "../tray.h"

namespace korvelle::recording_indicator {

// The frame windows themselves arrive with their own change; closing already works
// on whatever frame windows exist.
void show_recording_indicator(const AppPtr&) {}

void close_frame_windows(const AppPtr& app) {
  app->post_to_main([app] {
    for (const auto& label : app->window_labels())
      if (tray::is_frame_label(label)) app->close_window(label);
  });
}

namespace space_watch {
void stop() {}
}  // namespace space_watch

}  // namespace korvelle::recording_indicator
