#pragma once
// Finding FFmpeg, naming segment files, remuxing a finished segment to MP4, and
// stopping a running capture.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../result.h"
#include "capture_source.h"
#include "process.h"

namespace korvelle::recorder {

inline constexpr const char* kMissingComponentText =
    "Screen recording could not start because a required component is missing. Reinstall Korvelle or contact your "
    "administrator.";
inline constexpr const char* kStuckFfmpegText =
    "FFmpeg did not exit. Quit the app and check Activity Monitor for a stuck ffmpeg process.";

// FFmpeg's file-creation mask while it records or remuxes: recordings are owner-only.
inline constexpr mode_t kRecordingUmask = 077;

// Bytes of FFmpeg's standard error kept while it records.
inline constexpr std::size_t kStderrTailBytes = 4096;

// The target this program was built for, as in FFmpeg sidecar names.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr const char* kTargetTriple = "aarch64-apple-darwin";
#elif defined(__APPLE__) && defined(__x86_64__)
inline constexpr const char* kTargetTriple = "x86_64-apple-darwin";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr const char* kTargetTriple = "aarch64-unknown-linux-gnu";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr const char* kTargetTriple = "x86_64-unknown-linux-gnu";
#else
#error "unsupported build target"
#endif

// "ffmpeg-" followed by the target triple.
std::string sidecar_name();

// The last bytes of FFmpeg's standard error, valid UTF-8.
struct StderrTail {
  std::mutex mutex;
  std::string text;
  bool ended = false;  // the pipe is read to its end
  std::condition_variable ended_cv;
};

// The tail once FFmpeg's standard error has been read to its end (FFmpeg has exited),
// or as it stands after `limit`.
std::string wait_for_stderr_end(StderrTail& tail, std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// One running FFmpeg capture.
struct ActiveRecording {
  std::uint64_t capture_id = 0;  // start time in epoch milliseconds; names the segment files
  ChildProcess child;
  std::shared_ptr<StderrTail> stderr_tail;
  // What feeds FFmpeg its frames, when its input is a pipe (a Wayland screen cast).
  std::shared_ptr<CaptureFeed> feed;
};

// The capture shared by the recording session and its segment watcher.
struct SharedRecording {
  std::mutex mutex;
  ActiveRecording recording;
};
using ActivePtr = std::shared_ptr<SharedRecording>;

// The FFmpeg executable, or an error text.
Result<std::filesystem::path> resolve_ffmpeg();

// What `resolve_ffmpeg` looks at, given explicitly: the value of KORVELLE_FFMPEG
// (nothing when unset or not valid UTF-8), the folder of the running executable
// (nothing when unknown) and the PATH list searched last on Linux.
Result<std::filesystem::path> resolve_ffmpeg_from(const std::optional<std::string>& env_value,
                                                  const std::optional<std::filesystem::path>& exe_dir,
                                                  std::string_view path_list);

// "korvelle-{capture_id}-{index:03}.mkv" / ".mp4" in the temporary directory.
std::filesystem::path segment_mkv_path(std::uint64_t capture_id, std::uint32_t index);
std::filesystem::path segment_mp4_path(std::uint64_t capture_id, std::uint32_t index);
// The folder segment files live in: Korvelle's private recordings folder inside the
// temporary directory.
std::filesystem::path segment_dir();
// "korvelle-{capture_id}-{index:03}.{ext}" in `dir`.
std::filesystem::path segment_path_in(const std::filesystem::path& dir, std::uint64_t capture_id, std::uint32_t index,
                                      const char* ext);
// Removes every segment file (Matroska and MP4) of a capture, from index 0 up to the
// first index with neither; for a capture that is given up before any is queued.
void remove_capture_segments(std::uint64_t capture_id);
// The segment muxer's output pattern for a capture: the segment folder (with every "%"
// doubled, as FFmpeg reads the whole pattern as a template) and
// "korvelle-{capture_id}-%03d.mkv".
std::string segment_output_pattern(std::uint64_t capture_id);

// Stream-copy remux: strict first, then once tolerant of broken timestamps.
Result<void> remux_to_mp4(const std::filesystem::path& ffmpeg, const std::filesystem::path& mkv,
                          const std::filesystem::path& mp4);
Result<void> remux_copy(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                        const std::filesystem::path& output, bool tolerant);

// The length of a media file as FFmpeg reads it ("Duration: HH:MM:SS.cc" in its
// report on the input), in milliseconds; nothing when it cannot tell.
std::optional<std::uint64_t> media_duration_ms(const std::filesystem::path& ffmpeg, const std::filesystem::path& media);
std::optional<std::uint64_t> parse_media_duration_ms(std::string_view report);

// Polls every 100 ms until the child has ended (true) or the time is up or the state
// cannot be queried (false).
bool wait_with_timeout(ChildProcess& child, std::uint16_t timeout_ms);
// SIGKILL and reap, errors ignored.
void force_stop_child(ChildProcess& child);
// "q" on standard input, 4 s to finish the segment, then a kill and 2 s more; then
// the feed, if any, ends. The caller holds the recording's mutex.
Result<void> stop_recording_child(ActiveRecording& recording);

// Starts the thread that keeps reading FFmpeg's standard error into `tail`.
void attach_stderr_tail(UniqueFd stderr_pipe, std::shared_ptr<StderrTail> tail);
// Appends one chunk (decoded lossily) and keeps at most the last 4096 bytes, cut at a
// character boundary.
void append_stderr_tail(std::string& tail, std::string_view chunk);

}  // namespace korvelle::recorder
