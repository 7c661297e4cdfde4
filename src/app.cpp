#include "app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "recorder/recording_session.h"
#include "recorder/recovery.h"
#include "recorder/recordings_folder.h"
#include "recording_indicator/recording_indicator.h"
#include "session_store.h"
#include "single_instance.h"
#include "state.h"
#include "tray.h"

namespace korvelle {

std::atomic<bool> QUITTING{false};

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

std::optional<std::filesystem::path> resolve_app_data_dir(const std::string& bundle_id, std::string* error) {
  const char* home = std::getenv("HOME");
#ifdef __APPLE__
  if (!home || !*home) {
    if (error) *error = "unknown path: the home folder is not known";
    return std::nullopt;
  }
  return std::filesystem::path(home) / "Library" / "Application Support" / bundle_id;
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored as the XDG rules say.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / bundle_id;
  if (!home || !*home) {
    if (error) *error = "unknown path: neither XDG_DATA_HOME nor HOME is set";
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".local" / "share" / bundle_id;
#endif
}

std::optional<std::string> setup_app(const AppPtr& app, const std::string& bundle_id, std::uint32_t segment_seconds) {
  const auto guard = single_instance::try_acquire(app);
  if (guard.acquire == single_instance::Acquire::OtherInstance) std::_Exit(0);
  if (guard.acquire == single_instance::Acquire::PortTaken) {
    // Started from a menu, nobody sees standard error: say it on the desktop too.
    std::string body = guard.taken_text;
    if (!body.empty() && body.front() >= 'a' && body.front() <= 'z') body.front() = static_cast<char>(body.front() - 'a' + 'A');
    app->notify(kCouldNotStartTitle, body);
    return guard.taken_text;
  }
  return setup_after_guard(app, bundle_id, segment_seconds);
}

std::optional<std::string> setup_after_guard(const AppPtr& app, const std::string& bundle_id,
                                             std::uint32_t segment_seconds) {
  std::string error;
  auto data_dir = resolve_app_data_dir(bundle_id, &error);
  if (!data_dir) return error;
  // The folder holds tokens and recordings: owner-only.
  if (auto err = create_dir_all(*data_dir, 0700)) return err;
  // The private recordings folder exists from the start; should it fail here, the
  // first recording tries again and reports why it cannot.
  (void)recorder::prepare_recordings_folder();

  // Background work reports its end here; whether that lets a pending quit go ahead
  // is decided with the recording's state, in one place.
  app->on_background_work_ended([weak = std::weak_ptr<AppHandle>(app)] {
    if (auto app = weak.lock()) {
      tray::update_tray_tooltip(app);
      tray::maybe_auto_quit_if_idle(app);
    }
  });

  // Recordings an earlier run left unfinished are queued on the worker's thread before
  // it first looks at the queue, so the window does not wait for them (a leftover
  // FFmpeg alone gets seconds to end); their problems go to standard error.
  // Whoever refreshes, the settings file takes the new pair before anyone hears of it.
  upload::ApiSession::Store store;
  store.save_refreshed = [dir = *data_dir](const upload::SessionData& from, const upload::SessionData& fresh) {
    auto wrote = session_store::replace_refreshed_tokens(dir, from.user_id, from.refresh_token, fresh.access_token,
                                                         fresh.refresh_token);
    if (!wrote) std::fprintf(stderr, "The refreshed session could not be saved: %s\n", wrote.error().c_str());
  };
  // The stored session, when both it and the service address are there.
  store.load = [dir = *data_dir]() -> std::optional<upload::SessionData> {
    auto stored = session_store::load_session(dir);
    auto base = session_store::load_api_base(dir);
    if (!stored || !base) return std::nullopt;
    return upload::SessionData{*base, stored->access_token, stored->refresh_token, stored->account()};
  };
  const auto load_stored = store.load;
  auto api_session = std::make_shared<upload::ApiSession>(std::move(store));
  auto state_registered = std::make_shared<std::promise<void>>();
  auto worker = upload::UploadWorker::start(
      app, *data_dir, api_session,
      [data_dir = *data_dir, weak = std::weak_ptr<AppHandle>(app),
       registered = state_registered->get_future().share()](const upload::UploadWorker& worker) {
        const auto recovered = recorder::recover_interrupted_recordings(data_dir, upload::UploadWorker::without_thread());
        if (recovered.queued > 0) worker.wake();
        // The tray learns how many uploads wait (read here, off the main thread) once
        // the state it reads them through is registered.
        registered.wait();
        if (auto app = weak.lock()) app->background_work_ended();
      });

  if (auto stored = load_stored()) {
    api_session->set(std::move(*stored));
    worker.wake();
  }

  app->state().manage(std::make_shared<RecordingState>());
  app->state().manage(std::make_shared<AppUploadState>(AppUploadState{worker, *data_dir, api_session, segment_seconds}));
  state_registered->set_value();

  if (auto err = tray::setup_tray(app)) return err;
  return std::nullopt;
}

bool on_window_close_requested(const AppPtr& app, const std::string& label) {
  // The frame is the sign that the screen is recorded: it stays up exactly as long as
  // the recording, whoever asks it to close (the app itself destroys it).
  if (tray::is_frame_label(label)) return true;
  tray::hide_main_window_from_close(app, label);
  return true;
}

bool on_exit_requested() { return QUITTING.load(); }

void request_quit_application(const AppPtr& app) {
  std::thread([app] { quit_application(app); }).detach();
}

void quit_application(const AppPtr& app) {
  if (QUITTING.exchange(true)) return;

  std::shared_ptr<recorder::RecordingSession> session;
  if (auto state = app->state().try_get<RecordingState>()) {
    auto guard = state->lock();
    // A start or stop under way ends first: a stop has then queued its last segment, a
    // start has stored its recording (taken here) or ended it itself. New starts are
    // refused from now on.
    guard.wait_settled(std::chrono::steady_clock::now() + kQuitWaitsForRecording);
    if (!guard.poisoned()) session = std::move(guard.session());
  }
  if (session) {
    const auto end = now_ms();
    if (auto err = recorder::finalize_session(*session, end))
      std::fprintf(stderr, "Failed to finalize recording on shutdown: %s\n", err->c_str());
    session.reset();
  }

  recording_indicator::close_frame_windows(app);
  recording_indicator::space_watch::stop();
  // The private recordings folder goes when nothing is left in it; one that still holds
  // files stays where it is.
  recorder::release_recordings_folder();

  // Window work happens on the main thread; the tasks run in the order posted, so the
  // windows are gone before the exit request is handled.
  app->post_to_main([app] {
    for (const auto& label : app->window_labels())
      if (app->has_window(label)) app->destroy_window(label);
    app->request_exit(0);
  });
}

}  // namespace korvelle
