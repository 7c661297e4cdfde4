#include "recording_commands.h"

#include <cstdio>
#include <future>
#include <unistd.h>

#include "command_bodies.h"
#include "desktop_session.h"
#include "idle_monitor.h"
#include "recorder/capture_portal.h"
#include "recorder/disk_space.h"
#include "recorder/manifest.h"
#include "recorder/permissions.h"
#include "recorder/process_identity.h"
#include "recorder/recordings_folder.h"
#include "recorder/recording_session.h"
#include "recording_indicator/recording_indicator.h"
#include "runtime.h"
#include "state.h"
#include "tray.h"
#include "upload/text_util.h"

namespace korvelle {

namespace recorder {

namespace {

constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

// Runs `task` on the blocking pool and waits for it; a task that throws becomes the
// task-failure text.
template <typename F>
auto run_blocking(F task) -> Result<typename decltype(task())::value_type> {
  try {
    return runtime::spawn_blocking(std::move(task)).get();
  } catch (const std::exception& e) {
    return fail(std::string("The background task failed: ") + e.what());
  } catch (...) {
    return fail("The background task failed.");
  }
}

// A Wayland desktop is recorded through its screen-cast portal; the system's own
// permission does not apply there.
bool wayland_session() {
#ifdef __APPLE__
  return false;
#else
  return current_desktop_session() == DesktopSession::Wayland;
#endif
}

std::shared_ptr<RecordingState> recording_state(const AppPtr& app) {
  return require_state<RecordingState>(app, "state", "start_native_recording");
}

// Writes the manifest a later start needs to recover this recording should Korvelle
// end without finishing it. Without one the recording goes on all the same, unjournaled.
std::shared_ptr<ManifestJournal> open_manifest(const std::filesystem::path& data_dir, const ActiveRecording& capture,
                                               const StartRequest& request, std::uint64_t started_at_ms,
                                               std::uint32_t segment_seconds,
                                               const std::optional<std::string>& account) {
  RecordingManifest manifest;
  // The recording is the account's that was signed in when it started, whoever is
  // signed in when its segments are queued.
  manifest.owner_user_id = account;
  manifest.capture_id = capture.capture_id;
  manifest.shift_id = request.shift_id;
  manifest.server_recording_id = request.server_recording_id;
  manifest.started_at_ms = started_at_ms;
  manifest.segment_seconds = segment_seconds;
  manifest.segment_dir = segment_dir();
  manifest.owner_pid = ::getpid();
  manifest.owner_identity = process_identity(::getpid()).value_or("");
  manifest.capture_pid = capture.child.id();
  manifest.capture_identity = process_identity(capture.child.id()).value_or("");
  auto journal = std::make_shared<ManifestJournal>(manifest_path(data_dir, capture.capture_id), manifest);
  if (auto saved = journal->save(); !saved) {
    std::fprintf(stderr, "The recording's manifest could not be written: %s\n", saved.error().c_str());
    return std::make_shared<ManifestJournal>(std::filesystem::path{}, std::move(manifest));  // kept in memory only
  }
  return journal;
}

}  // namespace

Result<std::string> start_native_recording(const AppPtr& app, const StartRequest& request,
                                           const CaptureOptions& options) {
  tray::show_main_window(app);
  auto state = recording_state(app);
  auto upload = require_state<AppUploadState>(app, "uploadState", "start_native_recording");
  std::optional<RecordingInFlight> in_flight;
  {
    auto guard = state->lock();
    if (guard.poisoned()) return fail(kPoisonedText);
    if (guard.session()) return fail(kAlreadyRecordingText);
    if (QUITTING) return fail(kQuittingText);
    in_flight.emplace(guard, state);
  }

  const bool wayland = wayland_session();
  auto allowed = run_blocking([&app, wayland]() -> Result<bool> {
    return wayland ? app->screen_cast_available() : check_screen_permission() || request_screen_permission();
  });
  if (!allowed) return fail(allowed.error());
  if (!*allowed) return fail(wayland ? kNoScreenCastPortalText : kPermissionText);

  const auto preset = request.preset.value_or(RecordingPresetInput{1280, 720, 5.0, 28});
  const auto effective = effective_preset(preset);
  const RecordingPresetInput clamped{effective.width, effective.height, effective.fps, effective.crf};

  // Room for the recording (two segments at the preset's rate and a small reserve):
  // refused while the recordings folder or the data folder is short of it, so a full
  // disk never cuts a segment short.
  DiskGuard disk;
  disk.margin = upload->disk_margin_bytes.value_or(low_disk_margin(effective, options.segment_seconds));
  disk.interval = upload->disk_check_interval;
  if (auto folder = prepare_recordings_folder()) disk.folders.push_back(*folder);
  disk.folders.push_back(upload->app_data_dir);
  if (auto low = short_of_space(disk.folders, disk.margin)) {
    std::fprintf(stderr, "No recording started: %s has less than %llu MiB free.\n",
                 upload::lossy_utf8(low->native()).c_str(), static_cast<unsigned long long>(disk.margin >> 20));
    return fail(disk_low_start_text(*low, free_bytes(*low).value_or(0), disk.margin));
  }

  std::shared_ptr<CaptureSource> source =
      wayland ? portal_capture_source(app, upload->app_data_dir) : screen_capture_source();
  auto capture = run_blocking([source, clamped, options] { return start_recording(*source, clamped, options); });
  if (!capture) return fail(capture.error());

  const auto started_at_ms = request.started_at_ms.value_or(now_ms());
  const auto capture_id = capture->capture_id;
  auto last_queued_index = std::make_shared<std::atomic<std::int32_t>>(-1);
  auto running = std::make_shared<std::atomic<bool>>(true);
  const auto owner = signed_in_account(*upload);
  auto journal = open_manifest(upload->app_data_dir, *capture, request, started_at_ms, options.segment_seconds, owner);
  auto active = std::make_shared<SharedRecording>();
  active->recording = std::move(*capture);

  auto watcher = SegmentWatcher::start(app, upload->app_data_dir, upload->worker, upload->api_session, capture_id,
                                       started_at_ms, request.shift_id, request.server_recording_id, last_queued_index,
                                       running, active, options.segment_seconds, journal, disk,
                                       upload->requeue_interval);
  auto first_segment = upload::lossy_utf8(segment_mkv_path(capture_id, 0).native());

  bool lost_race = false;
  bool quitting = false;
  {
    auto guard = state->lock();
    if (guard.poisoned() || guard.session()) {
      lost_race = true;
    } else if (QUITTING) {
      quitting = true;
    } else {
      guard.session() = std::make_shared<RecordingSession>(RecordingSession{
          std::move(watcher),
          request.allow_idle_recording ? idle_monitor::IdleMonitor::disabled() : idle_monitor::IdleMonitor::start(app),
          started_at_ms, request.shift_id, active, last_queued_index, running, owner});
    }
  }
  if (lost_race) {
    // Another start stored its recording first: this capture ends here. Stopping FFmpeg
    // may take seconds, so it happens after the state lock is released.
    running->store(false);
    {
      std::lock_guard lock(active->mutex);
      (void)stop_recording_child(active->recording);
    }
    { auto discarded = std::move(watcher); }  // told to stop and waited for
    journal->remove();  // not a recording of the user's: nothing to recover
    // Nothing of this capture is queued: its files go rather than stay behind unseen.
    remove_capture_segments(capture_id);
    return fail(kAlreadyRecordingText);
  }
  if (quitting) {
    // The quit began while this capture came up: it is ended here like any other, so
    // what it captured is queued, and the quit (waiting for this start) goes on.
    (void)watcher.finalize(now_ms());
    return fail(kQuittingText);
  }

  recording_indicator::show_recording_indicator(app);
  tray::update_tray_tooltip(app);
  return first_segment;
}

Result<nlohmann::ordered_json> stop_native_recording(const AppPtr& app) {
  auto state = require_state<RecordingState>(app, "state", "stop_native_recording");
  std::shared_ptr<RecordingSession> session;
  std::optional<RecordingInFlight> in_flight;
  {
    auto guard = state->lock();
    if (guard.poisoned()) return fail(kPoisonedText);
    session = std::move(guard.session());
    if (session) in_flight.emplace(guard, state);
  }
  if (!session) return fail(kNotRecordingText);

  const auto end_ms = now_ms();
  session->idle_monitor.stop_and_join();
  auto finalized = run_blocking([session, end_ms] { return finalize_watcher(*session, end_ms); });
  // The last segment is queued (or finalizing failed): the stop no longer holds up a quit.
  in_flight.reset();

  // The recording is over whatever finalizing answered: its frame goes with it.
  recording_indicator::close_frame_windows(app);
  recording_indicator::space_watch::stop();
  tray::update_tray_tooltip(app);
  tray::maybe_auto_quit_if_idle(app);
  if (!finalized) {
    if (is_disk_full_error(finalized.error())) {
      std::fprintf(stderr, "Stopping the recording: %s\n", finalized.error().c_str());
      return fail(kDiskFullStopText);
    }
    return fail(finalized.error());
  }
  nlohmann::ordered_json result;
  result["segmentsAutoQueued"] = true;
  result["segmentsQueued"] = session->segments_queued();
  result["fileSizeBytes"] = 0;
  result["mimeType"] = "video/mp4";
  return result;
}

bool stop_recording_of_other_account(const AppPtr& app, const std::string& account) {
  auto state = require_state<RecordingState>(app, "state", "stop_recording_of_other_account");
  {
    auto guard = state->lock();
    if (guard.poisoned() || !guard.session()) return false;
    const auto& owner = guard.session()->owner;
    if (!owner || owner->empty() || account.empty() || *owner == account) return false;
  }
  auto stopped = stop_native_recording(app);
  if (stopped) {
    std::fprintf(stderr, "Another account signed in: the running recording of the account before was stopped; "
                         "what it captured waits for that account.\n");
  } else {
    std::fprintf(stderr, "Another account signed in; stopping the running recording of the account before: %s\n",
                 stopped.error().c_str());
  }
  return true;
}

}  // namespace recorder

namespace commands {

CommandOutcome check_screen_permission(const AppPtr& app, const Args&) {
  if (recorder::wayland_session()) return CommandOutcome::success(app->screen_cast_available());
  return CommandOutcome::success(recorder::check_screen_permission());
}

CommandOutcome request_screen_permission_cmd(const AppPtr& app, const Args&) {
  // A Wayland desktop asks its user when a recording starts, in its own dialog.
  const bool wayland = recorder::wayland_session();
  auto answer = recorder::run_blocking([&app, wayland]() -> Result<bool> {
    return wayland ? app->screen_cast_available() : recorder::request_screen_permission();
  });
  if (!answer) return CommandOutcome::failure(answer.error());
  return CommandOutcome::success(*answer);
}

CommandOutcome start_native_recording(const AppPtr& app, const Args& args) {
  recorder::StartRequest request;
  request.shift_id = args.optional_string("shiftId");
  request.server_recording_id = args.optional_string("serverRecordingId");
  request.started_at_ms = args.optional_u64("startedAtMs");
  request.preset = args.optional_preset("preset");
  request.allow_idle_recording = args.optional_bool("allowIdleRecording").value_or(false);
  const auto upload = require_state<AppUploadState>(app, "uploadState", "start_native_recording");
  recorder::CaptureOptions options;
  options.segment_seconds = upload->segment_seconds;
  options.first_frame_wait = upload->first_frame_wait;
  auto path = recorder::start_native_recording(app, request, options);
  if (!path) return CommandOutcome::failure(path.error());
  return CommandOutcome::success(*path);
}

CommandOutcome stop_native_recording(const AppPtr& app, const Args&) {
  auto result = recorder::stop_native_recording(app);
  if (!result) return CommandOutcome::failure(result.error());
  return CommandOutcome::success(std::move(*result));
}

}  // namespace commands
}  // namespace korvelle
