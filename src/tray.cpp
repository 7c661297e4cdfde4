#include "tray.h"

#include <cstring>

#include "app.h"
#include "state.h"

namespace korvelle {

std::atomic<bool> HIDDEN_TO_TRAY{false};
std::atomic<bool> BACKGROUND_WORK_WHEN_HIDDEN{false};

bool is_recording_active(const AppPtr& app) {
  auto state = app->state().try_get<RecordingState>();
  if (!state) return false;
  auto guard = state->lock();
  return !guard.poisoned() && guard.active();
}

std::optional<bool> is_recording_active_nonblocking(const AppPtr& app) {
  auto state = app->state().try_get<RecordingState>();
  if (!state) return std::nullopt;
  auto guard = state->try_lock();
  if (!guard.owns_lock() || guard.poisoned()) return std::nullopt;
  return guard.active();
}

namespace tray {

namespace {

// What the tray keeps per application: whether a show already waits for the main
// thread, and the pending-upload count as last read from the queue.
struct TrayState {
  std::atomic<bool> show_posted{false};
  std::atomic<std::size_t> pending_seen{0};
};

std::shared_ptr<TrayState> tray_state(const AppPtr& app) {
  if (auto state = app->state().try_get<TrayState>()) return state;
  app->state().manage(std::make_shared<TrayState>());  // a second registration is ignored
  return app->state().try_get<TrayState>();
}

// Reads the queue (every job file): never for a show, which anyone can ask for over
// the single-instance port, and on the main thread only for a close.
std::size_t read_pending_uploads(const AppPtr& app) {
  auto upload = app->state().try_get<AppUploadState>();
  const std::size_t count = upload ? upload::pending_count(upload->app_data_dir, signed_in_account(*upload)) : 0;
  tray_state(app)->pending_seen = count;
  return count;
}

}  // namespace

bool is_frame_label(const std::string& label) {
  return label.size() >= std::strlen(kFramePrefix) && label.compare(0, std::strlen(kFramePrefix), kFramePrefix) == 0;
}

std::optional<std::string> setup_tray(const AppPtr& app) {
  std::weak_ptr<AppHandle> weak = app;
  TrayOptions options;
  options.id = kTrayId;
  options.tooltip = "Korvelle";
  options.menu = {{kOpenItem, "Open Korvelle"}, {kExitItem, "Exit"}};
  options.menu_on_left_click = false;
  options.on_menu = [weak](const std::string& id) {
    auto app = weak.lock();
    if (!app) return;
    if (id == kOpenItem) show_main_window(app);
    else if (id == kExitItem) request_quit_application(app);
  };
  options.on_click = [weak](TrayClick click) {
    auto app = weak.lock();
    if (app && (click == TrayClick::LeftRelease || click == TrayClick::LeftDoubleClick)) show_main_window(app);
  };
  return app->create_tray(std::move(options));
}

void show_main_window(const AppPtr& app) {
  HIDDEN_TO_TRAY = false;
  BACKGROUND_WORK_WHEN_HIDDEN = false;
  // One show waits for the main thread at a time: it shows the window as it is when it
  // runs, so a burst of requests costs one.
  auto state = tray_state(app);
  if (state->show_posted.exchange(true)) return;
  if (!app->post_to_main([app, state] {
        state->show_posted = false;
        show_main_window_inner(app);
      }))
    state->show_posted = false;
}

void show_main_window_inner(const AppPtr& app) {
  std::string label;
  if (app->has_window("main")) {
    label = "main";
  } else {
    for (const auto& l : app->window_labels()) {
      if (!is_frame_label(l)) {
        label = l;
        break;
      }
    }
  }
  if (!label.empty()) {
    app->unminimize_window(label);
    app->show_window(label);
    app->focus_window(label);
  }
  update_tray_tooltip_inner(app);
}

void hide_main_window_from_close(const AppPtr& app, const std::string& label) {
  // Without a tray nothing on screen would lead back to the hidden window: say once
  // how to get it back (a new launch shows the running instance's window).
  static std::atomic<bool> told_without_tray{false};
  if (!app->tray_available() && !told_without_tray.exchange(true)) app->notify(kNoTrayTitle, kNoTrayBody);
  HIDDEN_TO_TRAY = true;
  const auto pending = read_pending_uploads(app);
  const auto recording = is_recording_active_nonblocking(app);
  BACKGROUND_WORK_WHEN_HIDDEN = recording != std::optional<bool>(false) || pending > 0;
  app->hide_window(label);
  update_tray_tooltip_inner(app);
}

std::string tooltip_text(std::optional<bool> recording, std::size_t pending) {
  const bool rec = recording != std::optional<bool>(false);
  const std::string n = std::to_string(pending);
  if (!rec) return pending == 0 ? "Korvelle" : "Korvelle \u2014 " + n + " upload(s) pending";
  return pending == 0 ? "Korvelle \u2014 recording" : "Korvelle \u2014 recording, " + n + " upload(s) pending";
}

void update_tray_tooltip(const AppPtr& app) {
  (void)read_pending_uploads(app);  // here, off the main thread
  app->post_to_main([app] { update_tray_tooltip_inner(app); });
}

void update_tray_tooltip_inner(const AppPtr& app) {
  app->set_tray_tooltip(tooltip_text(is_recording_active_nonblocking(app), tray_state(app)->pending_seen.load()));
}

void maybe_auto_quit_if_idle(const AppPtr& app) {
  if (!HIDDEN_TO_TRAY || !BACKGROUND_WORK_WHEN_HIDDEN || QUITTING || is_recording_active(app)) return;
  if (read_pending_uploads(app) == 0) {
    request_quit_application(app);
  } else {
    app->post_to_main([app] { update_tray_tooltip_inner(app); });  // the count was just read
  }
}

}  // namespace tray
}  // namespace korvelle
