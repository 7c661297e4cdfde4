#include "recording_indicator.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include "../tray.h"

namespace korvelle::recording_indicator {

namespace {

// Destroyed, not closed: a frame refuses every close, which only others ask for.
void close_frames_now(const AppPtr& app) {
  for (const auto& label : app->window_labels())
    if (tray::is_frame_label(label) && app->has_window(label)) app->destroy_window(label);
}

// Puts the frame for display `index` up: made hidden, set to stay in front and let
// clicks through, then shown.
std::optional<std::string> make_frame(const AppPtr& app, std::size_t index, const DisplayInfo& display) {
  const auto options = frame_window_options(index, display);
  const auto& label = options.label;
  if (auto err = app->create_window(options)) return err;
  if (auto err = app->configure_overlay(label)) return err;
  if (auto err = app->set_ignore_mouse_events(label, true)) return err;
  if (auto err = app->set_always_on_top(label, true)) return err;
  if (auto err = app->set_visible_on_all_workspaces(label, true)) return err;
  if (auto err = app->show_window(label)) return err;
  return app->configure_overlay(label);
}

// A frame another program destroyed or unmapped comes back while the recording runs.
void on_frame_lost(const std::weak_ptr<AppHandle>& weak, const std::string& label) {
  auto app = weak.lock();
  if (!app || !tray::is_frame_label(label) || !space_watch::active()) return;
  const auto index = std::stoul(label.substr(std::string_view(tray::kFramePrefix).size()));
  const auto displays = app->displays();
  if (app->has_window(label)) app->destroy_window(label);
  if (index >= displays.size()) return;  // its display is gone
  if (auto err = make_frame(app, index, displays[index]))
    std::fprintf(stderr, "Unable to show recording frame overlay: %s\n", err->c_str());
}

std::optional<std::string> make_frames(const AppPtr& app) {
  close_frames_now(app);
  const auto displays = app->displays();
  if (displays.empty()) return std::string(kNoDisplaysText);
  for (std::size_t i = 0; i < displays.size(); ++i)
    if (auto err = make_frame(app, i, displays[i])) return err;
  app->on_window_lost([weak = std::weak_ptr<AppHandle>(app)](const std::string& label) { on_frame_lost(weak, label); });
  space_watch::start(app);
  return std::nullopt;
}

}  // namespace

WindowOptions frame_window_options(std::size_t index, const DisplayInfo& display) {
  WindowOptions o;
  o.label = std::string(tray::kFramePrefix) + std::to_string(index);
  o.content = WindowContent::RecordingFrame;  // painted by the shell: no web page, no bridge
  // A title of its own (an empty one would read as the app's name): a tool or a panel
  // that closes the app's windows by name leaves it alone.
  o.title = kFrameTitle;
  o.geometry = display;  // the display's whole area, in logical pixels
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = true;
  o.visible_on_all_workspaces = true;
  o.skip_taskbar = true;
  o.focusable = false;
  o.visible = false;  // shown once it is click-through and on top
  o.ignore_mouse = true;
  return o;
}

std::optional<std::string> show_recording_indicator_inner(const AppPtr& app) {
  auto err = make_frames(app);
  if (err) std::fprintf(stderr, "Unable to show recording frame overlay: %s\n", err->c_str());
  return err;
}

void show_recording_indicator(const AppPtr& app) {
  if (!app->post_to_main([app] { show_recording_indicator_inner(app); }))
    std::fprintf(stderr, "Unable to show recording frame overlay: %s\n", "the event loop is gone");
}

void close_frame_windows(const AppPtr& app) {
  // Queued behind a show that may still wait for the main thread: the watcher that show
  // starts goes with its frames.
  if (!app->post_to_main([app] {
        space_watch::stop();
        close_frames_now(app);
      }))
    space_watch::stop();
}

namespace space_watch {

namespace {
std::mutex mutex;
std::condition_variable wake;
bool ACTIVE = false;  // guarded by mutex
AppPtr APP;           // guarded by mutex
std::atomic<int> loops{0};
// Each loop has a generation; a stop followed by a start must not leave the old loop
// running beside the new one.
unsigned generation = 0;  // guarded by mutex
}  // namespace

void refresh_overlays(const AppPtr& app) {
  app->post_to_main([app] {
    for (const auto& label : app->window_labels())
      if (tray::is_frame_label(label)) app->configure_overlay(label);
  });
}

void start(const AppPtr& app) {
  unsigned mine = 0;
  {
    std::lock_guard lock(mutex);
    mine = ++generation;
    APP = app;
    ACTIVE = true;
  }
  wake.notify_all();  // an older loop ends now
  ++loops;
  std::thread([mine] {
    for (;;) {
      AppPtr app;
      {
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, kWatchInterval, [mine] { return !ACTIVE || generation != mine; })) break;
        app = APP;
      }
      if (app) refresh_overlays(app);
    }
    --loops;
  }).detach();
}

void stop() {
  {
    std::lock_guard lock(mutex);
    ACTIVE = false;
    APP.reset();
  }
  wake.notify_all();
}

bool active() {
  std::lock_guard lock(mutex);
  return ACTIVE;
}

bool running() { return loops > 0; }

}  // namespace space_watch

}  // namespace korvelle::recording_indicator
