#pragma once
// Starting and stopping the native screen recording; the page's commands call these.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "recorder/capture.h"
#include "recording_preset.h"
#include "result.h"

namespace korvelle::recorder {

inline constexpr const char* kAlreadyRecordingText = "A recording is already in progress.";
inline constexpr const char* kNotRecordingText = "No recording is in progress.";
inline constexpr const char* kQuittingText = "Korvelle is quitting; no recording can start now.";
inline constexpr const char* kPermissionText =
    "Screen Recording permission is required. Open System Settings → Privacy & Security → Screen Recording, enable "
    "Korvelle, then fully quit and reopen the app.";

struct StartRequest {
  std::optional<std::string> shift_id;
  std::optional<std::string> server_recording_id;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<RecordingPresetInput> preset;  // nothing: 1280 × 720, 5 fps, CRF 28
  bool allow_idle_recording = false;
};

// Starts FFmpeg, the segment watcher and the idle monitor and stores the recording.
// Answers the path of the first segment file. Blocks; run it off the main thread.
Result<std::string> start_native_recording(const AppPtr& app, const StartRequest& request,
                                           const CaptureOptions& options = {});

// Takes the recording out of the state, stops it and queues the last segment. Answers
// {"segmentsAutoQueued", "segmentsQueued", "fileSizeBytes", "mimeType"}.
Result<nlohmann::ordered_json> stop_native_recording(const AppPtr& app);

// A different account signs in on this computer: a recording of another account still
// running (its user signed out without stopping it) is stopped, so the next user's
// screen is never recorded into it; what it captured is queued for its own account.
// Answers whether there was one. Blocks while the stop finishes; run it off the main
// thread.
bool stop_recording_of_other_account(const AppPtr& app, const std::string& account);

}  // namespace korvelle::recorder
