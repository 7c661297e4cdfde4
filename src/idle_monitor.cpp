#include "idle_monitor.h"

#include "recorder/recording_session.h"
#include "recording_indicator/recording_indicator.h"
#include "state.h"
#include "tray.h"

namespace korvelle::idle_monitor {

namespace {

// Ends the recording the monitor found idle; false when a stop had taken it first.
bool stop_recording(const AppPtr& app, bool locked) {
  auto state = app->state().try_get<RecordingState>();
  if (!state) return false;
  std::shared_ptr<recorder::RecordingSession> session;
  {
    auto guard = state->lock();
    if (guard.poisoned() || !guard.session()) return false;
    session = std::move(guard.session());
  }
  session->running->store(false);
  const auto end_ms = now_ms();
  session->idle_monitor.stop->set();
  auto finalized = recorder::finalize_watcher(*session, end_ms);

  nlohmann::ordered_json payload;
  payload["reason"] = locked ? kScreenLocked : kDisplayOff;
  payload["segmentsQueued"] = finalized ? session->segments_queued() : 0;
  if (!finalized) payload["error"] = finalized.error();
  app->emit_event("recording://idle-stop", payload);
  recording_indicator::close_frame_windows(app);
  recording_indicator::space_watch::stop();
  notify_idle_stop(app, !locked);
  // The recording is over: the tooltip says so, and a window closed during it lets the
  // application quit once the uploads are done, as after any other stop.
  tray::update_tray_tooltip(app);
  // This thread's own handle is let go with the session (see `stop_and_join`).
  session.reset();
  tray::maybe_auto_quit_if_idle(app);
  return true;
}

}  // namespace

IdleMonitor IdleMonitor::start(AppPtr app) {
  IdleMonitor monitor(std::make_shared<StopFlag>(false));
  monitor.thread.emplace([app = std::move(app), stop = monitor.stop] {
    try {
      run_loop(app, stop);
    } catch (...) {
      // The monitor's failure ends only the monitor; whoever stops it does not care.
    }
  });
  return monitor;
}

void run_loop(AppPtr app, std::shared_ptr<StopFlag> stop) {
  const int listener = app->add_idle_listener([stop] { stop->poke(); });
  struct Unlisten {
    AppHandle& app;
    int id;
    ~Unlisten() { app.remove_idle_listener(id); }
  } unlisten{*app, listener};
  const auto interval = app->idle_signals_watched() ? kSlowCheckInterval : kCheckInterval;
  while (!stop->is_set()) {
    const bool locked = app->screen_locked();
    if (locked || app->main_display_asleep()) {
      if (stop->is_set()) return;  // a stop came while the system answered
      if (stop_recording(app, locked)) return;
    }
    if (stop->wait_for(interval)) return;
  }
}

void notify_idle_stop(const AppPtr& app, bool display_off) {
  app->notify(kStoppedTitle, display_off ? kDisplayOffBody : kLockedBody);
}

}  // namespace korvelle::idle_monitor
