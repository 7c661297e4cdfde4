/*
 * Runs FFmpeg as a child process around a capture: finds the executable, names the segment files,
 * turns finished Matroska segments into MP4, reads durations and ends a running capture. The names
 * built here and the pattern given to FFmpeg must agree, since segments are later found by name
 * alone. Stopping goes from a polite request to a kill, with bounded waits. Meanwhile a detached
 * thread drains FFmpeg's standard error into a tail shared under a mutex, and a condition variable
 * tells when that pipe has ended.
 */
#include "ffmpeg.h"

#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../session_store.h"
#include "recordings_folder.h"
#include "../upload/text_util.h"

namespace korvelle::recorder {

namespace fs = std::filesystem;
using upload::is_valid_utf8;
using upload::lossy_utf8;

std::string sidecar_name() { return std::string("ffmpeg-") + kTargetTriple; }

// --- Locating FFmpeg ------------------------------------------------------------------------

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined counts as no file.
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

std::optional<fs::path> executable_dir() {
  fs::path exe;
#ifdef __APPLE__
  std::uint32_t size = 0;
  // With no room given, this call fails but stores the needed size, which the second call then
  // uses.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  // Going through c_str() drops the terminating NUL and any padding that buf still holds.
  exe = fs::path(buf.c_str());
#else
  std::error_code ec;
  exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
#endif
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

Result<fs::path> resolve_ffmpeg_from(const std::optional<std::string>& env_value, const std::optional<fs::path>& exe_dir,
                                     std::string_view path_list) {
  // An explicit setting is final: a wrong value is reported here and never falls through to
  // another FFmpeg, which would hide the mistake.
  if (env_value) {
    const auto value = trim(*env_value);
    if (is_file(value)) return fs::path(value);
    return fail("KORVELLE_FFMPEG is set but not a file: " + value);
  }
  if (exe_dir) {
    // The name with the target triple comes first, so a sidecar built for this platform wins over
    // a plain "ffmpeg" beside it.
    for (const auto& name : {sidecar_name(), std::string("ffmpeg"), std::string("ffmpeg.exe")}) {
      auto candidate = *exe_dir / name;
      if (is_file(candidate)) return candidate;
    }
    // In a macOS bundle the executable lies in Contents/MacOS, so this reaches Contents/Resources.
    // The canonical form below removes the ".." from the result.
    auto bundled = *exe_dir / ".." / "Resources" / "ffmpeg";
    if (is_file(bundled)) {
      std::error_code ec;
      auto canonical = fs::canonical(bundled, ec);
      if (ec) return fail(kMissingComponentText);
      return canonical;
    }
  }
#ifndef __APPLE__
  // Linux builds use the distribution's FFmpeg, found on PATH as the last candidate.
  if (auto found = find_in_path("ffmpeg", path_list)) return *found;
#else
  (void)path_list;
#endif
  return fail(kMissingComponentText);
}

Result<fs::path> resolve_ffmpeg() {
  std::optional<std::string> env_value;
  if (const char* v = std::getenv("KORVELLE_FFMPEG"); v && is_valid_utf8(v)) env_value = v;
  const char* path_list = std::getenv("PATH");
  return resolve_ffmpeg_from(env_value, executable_dir(), path_list ? path_list : "");
}

// --- Segment files ----------------------------------------------------------------------------

fs::path segment_dir() { return recordings_folder(); }

fs::path segment_path_in(const fs::path& dir, std::uint64_t capture_id, std::uint32_t index, const char* ext) {
  char name[96];
  // Three digits are a minimum width, not a limit: index 7 gives "007" and index 1000 gives
  // "1000". FFmpeg's %03d in segment_output_pattern pads the same way, so both yield the same
  // names.
  std::snprintf(name, sizeof name, "korvelle-%llu-%03u.%s", static_cast<unsigned long long>(capture_id), index, ext);
  return dir / name;
}

std::string segment_output_pattern(std::uint64_t capture_id) {
  std::string folder;
  // Appending an empty component ends the folder with a separator, so the file name can be added
  // as plain text. A folder "/tmp/a%b" becomes "/tmp/a%%b/".
  for (char c : (segment_dir() / "").string()) {
    if (c == '%') folder += '%';
    folder += c;
  }
  return folder + "korvelle-" + std::to_string(capture_id) + "-%03d.mkv";
}

fs::path segment_mkv_path(std::uint64_t capture_id, std::uint32_t index) {
  return segment_path_in(segment_dir(), capture_id, index, "mkv");
}
fs::path segment_mp4_path(std::uint64_t capture_id, std::uint32_t index) {
  return segment_path_in(segment_dir(), capture_id, index, "mp4");
}

void remove_capture_segments(std::uint64_t capture_id) {
  for (std::uint32_t index = 0;; ++index) {
    std::error_code ec;
    // Both removals run before the test, so an index with just one of the two files does not end
    // the walk. The error code is not looked at; only whether a file was removed counts.
    const bool mkv = fs::remove(segment_mkv_path(capture_id, index), ec);
    const bool mp4 = fs::remove(segment_mp4_path(capture_id, index), ec);
    if (!mkv && !mp4) return;
  }
}

// --- Remux ---------------------------------------------------------------------------------------

Result<void> remux_copy(const fs::path& ffmpeg, const fs::path& input, const fs::path& output, bool tolerant) {
  // Whatever stands at the output path (an earlier attempt's partial file, or a link
  // someone planted) is removed, not written through: unlink never follows a link.
  // FFmpeg then creates the file itself, owner-only, and refuses ("-n") to overwrite
  // anything that appeared there meanwhile.
  ::unlink(output.c_str());
  // At log level "error" standard error holds little but the cause of a failure, which goes into
  // the message below.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-n"};
  // These are input options and apply only when they stand before "-i".
  if (tolerant) args.insert(args.end(), {"-fflags", "+genpts+igndts", "-err_detect", "ignore_err"});
  // "+faststart" moves the MP4 index to the front of the file, so playback can begin before the
  // whole file has arrived.
  args.insert(args.end(), {"-i", input.string(), "-c", "copy", "-movflags", "+faststart", output.string()});
  SpawnOptions options;
  options.umask = kRecordingUmask;
  auto out = run_to_end(ffmpeg, args, options);
  if (!out) return fail("Unable to remux recording: " + out.error());
  if (!out->status.success()) return fail("MP4 remux failed: " + trim(lossy_utf8(out->stderr_bytes)));
  return {};
}

Result<void> remux_to_mp4(const fs::path& ffmpeg, const fs::path& mkv, const fs::path& mp4) {
  if (!is_valid_utf8(mkv.native())) return fail("Invalid mkv path");
  if (!is_valid_utf8(mp4.native())) return fail("Invalid mp4 path");
  // The strict attempt may leave a partial MP4. The second call unlinks it first; otherwise "-n"
  // would make FFmpeg refuse the existing file. The error returned is that of the tolerant
  // attempt.
  if (remux_copy(ffmpeg, mkv, mp4, false)) return {};
  return remux_copy(ffmpeg, mkv, mp4, true);
}

// --- Media duration ------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_media_duration_ms(std::string_view report) {
  const std::string_view key = "Duration: ";
  const auto at = report.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto text = report.substr(at + key.size());
  unsigned hours = 0, minutes = 0, seconds = 0;
  char fraction[16] = {};
  // "01:02:03.45"; FFmpeg writes "N/A" when the container does not say.
  const std::string head(text.substr(0, std::min<std::size_t>(text.size(), 24)));
  // All four fields must match, so "N/A" and a time without a fraction give nothing. The limit of
  // 15 digits leaves room for the terminating NUL in the buffer.
  if (std::sscanf(head.c_str(), "%u:%2u:%2u.%15[0-9]", &hours, &minutes, &seconds, fraction) != 4) return std::nullopt;
  if (minutes > 59 || seconds > 59 || hours > 1'000'000) return std::nullopt;
  std::uint64_t ms = ((std::uint64_t{hours} * 60 + minutes) * 60 + seconds) * 1000;
  // The fraction's first three digits are milliseconds ("45" is 450 ms).
  std::uint64_t scale = 100;
  // The scale runs 100, 10, 1 and then 0, which ends the loop, so digits past the third are
  // dropped. "01:02:03.45" is 3,723,000 ms plus 400 plus 50, or 3,723,450 ms.
  for (const char* c = fraction; *c && scale > 0; ++c, scale /= 10) ms += static_cast<std::uint64_t>(*c - '0') * scale;
  return ms;
}

std::optional<std::uint64_t> media_duration_ms(const fs::path& ffmpeg, const fs::path& media) {
  // With an input and no output FFmpeg reports the input and exits with an error.
  auto out = run_to_end(ffmpeg, {"-hide_banner", "-nostdin", "-i", media.string()});
  if (!out) return std::nullopt;
  return parse_media_duration_ms(out->stderr_bytes);
}

// --- Stopping ------------------------------------------------------------------------------------

bool wait_with_timeout(ChildProcess& child, std::uint16_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto state = child.try_wait();
    if (!state) return false;
    if (*state) return true;
    // The time is checked after the child's state, so even a timeout of 0 polls once, and a child
    // that ended during the last sleep is still noticed.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void force_stop_child(ChildProcess& child) {
  child.kill();
  (void)child.wait();
}

namespace {

Result<void> stop_ffmpeg(ActiveRecording& recording) {
  UniqueFd input = std::move(recording.child.stdin_pipe());
  // On "q" FFmpeg ends by itself and completes its current file, which a kill would not let it do.
  // Closing the pipe afterwards also gives it end of input.
  if (input) {
    // A FFmpeg that already ended makes this an ordinary EPIPE, which is ignored.
    (void)write_all(input.get(), "q\n");
    input.reset();
  }
  if (wait_with_timeout(recording.child, 4000)) return {};
  // The kill is followed by a bounded wait rather than a blocking reap, so a process
  // stuck in the kernel ends in the error below instead of hanging the stop.
  recording.child.kill();
  if (wait_with_timeout(recording.child, 2000)) return {};
  return fail(kStuckFfmpegText);
}

}  // namespace

Result<void> stop_recording_child(ActiveRecording& recording) {
  // The result is held back so that the feed ends even when FFmpeg could not be stopped.
  auto stopped = stop_ffmpeg(recording);
  // FFmpeg has stopped reading: what fed it goes too (the desktop's cast ends).
  if (recording.feed) recording.feed->end();
  return stopped;
}

// --- Standard-error tail ------------------------------------------------------------------------

void append_stderr_tail(std::string& tail, std::string_view chunk) {
  tail += lossy_utf8(chunk);
  if (tail.size() <= kStderrTailBytes) return;
  // A tail of 5000 bytes gives a cut at 904. If that falls inside a character, the loop steps over
  // its continuation bytes (10xxxxxx), so the kept text may be a few bytes under the limit.
  std::size_t cut = tail.size() - kStderrTailBytes;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

void attach_stderr_tail(UniqueFd stderr_pipe, std::shared_ptr<StderrTail> tail) {
  // The thread is detached, so it owns the descriptor and a share of the tail: both stay valid
  // even if the recording is destroyed first.
  std::thread([fd = std::move(stderr_pipe), tail = std::move(tail)]() mutable {
    char buf[kStderrTailBytes];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      // An interrupted read is retried; end of file or any other error ends the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The lock is taken after the read, so nobody waiting for the tail is held up while FFmpeg
      // is silent.
      std::lock_guard lock(tail->mutex);
      append_stderr_tail(tail->text, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    fd.reset();
    {
      // The flag is set under the mutex so that a waiter cannot test it and then miss the
      // notification.
      std::lock_guard lock(tail->mutex);
      tail->ended = true;
    }
    tail->ended_cv.notify_all();
    tail.reset();
  }).detach();
}

std::string wait_for_stderr_end(StderrTail& tail, std::chrono::milliseconds limit) {
  std::unique_lock lock(tail.mutex);
  // The predicate returns at once if the pipe has already ended, and sees through spurious
  // wakeups.
  tail.ended_cv.wait_for(lock, limit, [&] { return tail.ended; });
  return tail.text;
}

}  // namespace korvelle::recorder
