#include "segment_watcher.h"

#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "../idle_monitor.h"
#include "../recording_indicator/recording_indicator.h"
#include "../runtime.h"
#include "../session_store.h"
#include "../state.h"
#include "../fs_util.h"
#include "../upload/pipeline.h"
#include "../upload/text_util.h"
#include "../upload/uuid.h"

namespace korvelle::recorder {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ms_to_iso_local(std::uint64_t ms) {
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  char text[64];
  if (::localtime_r(&seconds, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0)
    return std::to_string(ms);
  return text;
}

namespace {

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Below this much free space where a recording is written, FFmpeg's end is taken to be
// the full disk's doing.
constexpr std::uint64_t kNearlyFullBytes = std::uint64_t{1} << 20;

void emit_stopped(const WatcherContext& ctx, const char* reason) {
  ctx.app->emit_event("recording://stopped", reason ? nlohmann::json{{"reason", reason}} : nlohmann::json());
}

// Tries the segments a final pass could not queue again, every `requeue_interval`,
// until they are queued; at the quit they are left to recovery at the next start.
void keep_queuing(const WatcherContext& ctx, std::uint64_t end_ms) {
  auto retry = [ctx, end_ms] {
    for (;;) {
      std::this_thread::sleep_for(ctx.requeue_interval);
      if (QUITTING) return;
      try {
        if (drain_segments(ctx, end_ms, true)) {
          ctx.journal->remove();
          return;
        }
      } catch (...) {
        // Tried again at the next round.
      }
    }
  };
  try {
    std::thread(retry).detach();
  } catch (const std::system_error&) {
    // No thread: the segments stay with the manifest for recovery at the next start.
  }
}

// Registers a newly queued segment's time with the service when a session is known,
// then tells the page it was queued. The registration runs on a thread of its own, so
// a slow or silent service never holds up the watcher, a stop or the quit; whatever it
// leaves unregistered, the upload worker registers before uploading.
void announce_segment(const WatcherContext& ctx, const upload::UploadJob& job, std::uint32_t index,
                      const std::optional<std::string>& recording_id, std::uint64_t duration) {
  auto queued = [app = ctx.app, index, job_id = job.id, duration] {
    app->emit_event("recording://segment-queued",
                    {{"segmentIndex", index}, {"jobId", job_id}, {"durationSeconds", duration}});
  };
  auto session = ctx.api_session->get();
  // Registered now only under its own account's session; otherwise the worker does it
  // once that account is signed in again.
  if (!session || !upload::belongs_to(job, session->user_id)) {
    queued();
    return;
  }
  auto task = [session = *session, data_dir = ctx.data_dir, job, index, recording_id, app = ctx.app,
               api_session = ctx.api_session, duration, queued] {
    try {
      auto registered =
          upload::try_register_segment_time(session, data_dir, job, index, recording_id, app, api_session);
      if (registered) {
        app->emit_event("recording://segment-registered",
                        {{"segmentIndex", index},
                         {"jobId", job.id},
                         {"recordingId", registered->job.recording_id ? json(*registered->job.recording_id) : json()},
                         {"durationSeconds", duration}});
      } else {
        app->emit_event("recording://segment-register-failed",
                        {{"segmentIndex", index}, {"jobId", job.id}, {"error", registered.error()}});
      }
    } catch (...) {
      // The job is queued all the same; the worker registers it.
    }
    queued();
  };
  try {
    runtime::spawn_blocking_raw(task);
  } catch (const std::system_error&) {
    task();  // no thread to be had: register here rather than not at all
  }
}

}  // namespace

Result<upload::UploadJob> queue_segment(ManifestJournal& journal, const fs::path& data_dir,
                                        const upload::UploadWorker& worker, std::uint32_t index, const fs::path& mkv,
                                        const fs::path& mp4, std::uint64_t duration_seconds, std::uint64_t start_ms,
                                        std::uint64_t end_ms, const std::optional<std::string>& shift_id,
                                        const std::optional<std::string>& recording_id) {
  auto job_id = upload::new_uuid_v4();
  if (!job_id) return fail(job_id.error());
  if (auto noted = journal.begin_queuing(index, *job_id); !noted) return fail(noted.error());
  const bool auto_upload = session_store::load_upload_preferences(data_dir).auto_upload;
  auto job = upload::enqueue_segment(data_dir, mp4, duration_seconds, ms_to_iso_local(start_ms), ms_to_iso_local(end_ms),
                                     shift_id, recording_id, index, auto_upload, worker, *job_id,
                                     journal.snapshot().owner_user_id);
  if (!job) return job;
  std::error_code ec;
  fs::remove(mkv, ec);
  // A failure here is mended at recovery: the job named in the manifest exists.
  (void)journal.queued(index);
  return job;
}

Result<std::uint32_t> drain_segments(const WatcherContext& ctx, std::uint64_t end_ms, bool final_pass) {
  const std::int32_t last = ctx.last_queued_index->load();
  const std::uint64_t segment_ms = std::uint64_t{ctx.segment_seconds} * 1000;
  std::uint32_t count = 0;
  for (auto index = static_cast<std::uint32_t>(last + 1);; ++index) {
    const auto mkv = segment_mkv_path(ctx.capture_id, index);
    const auto next = segment_mkv_path(ctx.capture_id, index + 1);
    auto size = file_size_of(mkv);
    if (!size || *size < kMinSegmentBytes) {
      // FFmpeg has ended: an empty last file never got anything (FFmpeg died as it
      // opened it, the disk being full), and nothing is left to wait for. A file with a
      // few bytes stays where it is, for whoever wants to look at it.
      if (size && *size == 0 && final_pass && !ctx.running->load() && !present(next)) remove_file(mkv);
      return count;
    }

    // Finished when FFmpeg has begun the next one, or, for the last, once the capture stopped.
    bool is_last = false;
    if (!present(next)) {
      if (!(final_pass && !ctx.running->load())) return count;
      is_last = !present(next);
    }

    auto ffmpeg = resolve_ffmpeg();
    if (!ffmpeg) return fail(ffmpeg.error());
    const auto mp4 = segment_mp4_path(ctx.capture_id, index);
    // A failed remux leaves no partial MP4 behind (a full disk cuts it short); the
    // Matroska file stays for the next attempt.
    if (auto remuxed = remux_to_mp4(*ffmpeg, mkv, mp4); !remuxed) {
      remove_file(mp4);
      return fail(remuxed.error());
    }
    auto mp4_size = file_size_of(mp4);
    if (!mp4_size || *mp4_size < kMinSegmentBytes) {
      remove_file(mp4);
      return fail("Segment " + std::to_string(index) + " remux produced an empty file.");
    }

    const std::uint64_t start = ctx.started_at_ms + std::uint64_t{index} * segment_ms;
    std::uint64_t end = start + segment_ms;
    std::uint64_t duration = ctx.segment_seconds;
    if (is_last && start < end_ms) {
      end = end_ms;
      duration = std::clamp<std::uint64_t>((end - start) / 1000, 1, ctx.segment_seconds);
    }

    // Every segment carries its recording's service id, so it is registered under that
    // recording even when another session is open by the time it is.
    const auto& recording_id = ctx.server_recording_id;
    auto job = queue_segment(*ctx.journal, ctx.data_dir, ctx.worker, index, mkv, mp4, duration, start, end,
                             ctx.shift_id, recording_id);
    if (!job) return fail(job.error());

    announce_segment(ctx, *job, index, recording_id, duration);
    ctx.last_queued_index->store(static_cast<std::int32_t>(index));
    ++count;
  }
}

std::string last_error_lines(const std::string& tail, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  for (auto line : split_lines(tail)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  for (std::size_t i = lines.size() > max_lines ? lines.size() - max_lines : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

// The recording has ended without a stop (FFmpeg's own end, or the low-disk guard):
// queue what was written, take the frame down and tell the page why. Called with
// `active` locked and `running` false.
void end_by_itself(const WatcherContext& ctx, const char* reason) {
  if (drain_segments(ctx, now_ms(), true)) ctx.journal->remove();
  recording_indicator::close_frame_windows(ctx.app);
  recording_indicator::space_watch::stop();
  ctx.app->notify(idle_monitor::kStoppedTitle, stop_notice_body(reason));
  emit_stopped(ctx, reason);
}

// FFmpeg ended by itself: its last words go to standard error, and a full disk is
// named as the cause when it is one.
const char* report_ffmpeg_end(const WatcherContext& ctx, const ExitStatus& status) {
  std::string tail;
  if (auto stderr_tail = ctx.active->recording.stderr_tail) tail = wait_for_stderr_end(*stderr_tail);
  const auto lines = last_error_lines(tail);
  std::fprintf(stderr, "FFmpeg ended while recording (%s)%s%s\n", status.to_string().c_str(),
               lines.empty() ? "." : ":\n", lines.c_str());
  const bool full = is_disk_full_error(lines) || short_of_space({segment_dir(), ctx.data_dir}, kNearlyFullBytes);
  return full ? kStopReasonDiskFull : nullptr;
}

}  // namespace

void run_watcher(WatcherContext ctx, std::shared_ptr<StopChannel> stop_rx) {
  auto next_disk_check = std::chrono::steady_clock::now() + ctx.disk.interval;  // the start looked just now
  for (;;) {
    if (stop_rx->try_recv()) return;
    if (ctx.running->load()) {
      std::unique_lock lock(ctx.active->mutex);
      // A stop may have begun while this thread waited for the lock (the stop holds it
      // while FFmpeg ends): FFmpeg's end is then the stop's doing, not its own.
      auto state = ctx.active->recording.child.try_wait();
      if (ctx.running->load() && state && *state) {
        // FFmpeg ended by itself: queue what it wrote and tell the page.
        ctx.running->store(false);
        end_by_itself(ctx, report_ffmpeg_end(ctx, **state));
        return;
      }
    }
    if (ctx.disk.margin > 0 && ctx.running->load() && std::chrono::steady_clock::now() >= next_disk_check) {
      next_disk_check = std::chrono::steady_clock::now() + ctx.disk.interval;
      if (auto low = short_of_space(ctx.disk.folders, ctx.disk.margin)) {
        std::unique_lock lock(ctx.active->mutex);
        if (ctx.running->load()) {
          // Stopped while there is room to finish the segment: FFmpeg closes it as at
          // any stop, and it is queued whole.
          ctx.running->store(false);
          std::fprintf(stderr, "The recording was stopped: %s has less than %llu MiB free.\n",
                       upload::lossy_utf8(low->native()).c_str(),
                       static_cast<unsigned long long>(ctx.disk.margin >> 20));
          if (auto stopped = stop_recording_child(ctx.active->recording); !stopped)
            std::fprintf(stderr, "%s\n", stopped.error().c_str());
          end_by_itself(ctx, kStopReasonDiskLow);
          return;
        }
      }
    }
    // A segment that fails here is simply tried again on the next pass.
    (void)drain_segments(ctx, 0, false);
    if (stop_rx->recv_timeout(kWatchInterval)) return;
  }
}

SegmentWatcher SegmentWatcher::start(AppPtr app, fs::path data_dir, upload::UploadWorker worker,
                                     std::shared_ptr<upload::ApiSession> api_session, std::uint64_t capture_id,
                                     std::uint64_t started_at_ms, std::optional<std::string> shift_id,
                                     std::optional<std::string> server_recording_id,
                                     std::shared_ptr<std::atomic<std::int32_t>> last_queued_index,
                                     std::shared_ptr<std::atomic<bool>> running, ActivePtr active,
                                     std::uint32_t segment_seconds, std::shared_ptr<ManifestJournal> journal,
                                     DiskGuard disk, std::chrono::milliseconds requeue_interval) {
  SegmentWatcher watcher;
  watcher.context_ = WatcherContext{capture_id,
                                    started_at_ms,
                                    std::move(api_session),
                                    std::move(last_queued_index),
                                    std::move(running),
                                    std::move(active),
                                    std::move(shift_id),
                                    std::move(server_recording_id),
                                    std::move(data_dir),
                                    std::move(app),
                                    std::move(worker),
                                    segment_seconds,
                                    journal ? std::move(journal) : std::make_shared<ManifestJournal>(),
                                    std::move(disk),
                                    requeue_interval};
  watcher.stop_tx_ = std::make_shared<StopChannel>();
  watcher.thread_failed_ = std::make_shared<std::atomic<bool>>(false);
  watcher.thread_ = std::thread([ctx = watcher.context_, rx = watcher.stop_tx_, failed = watcher.thread_failed_] {
    try {
      run_watcher(ctx, rx);
    } catch (...) {
      failed->store(true);
    }
  });
  return watcher;
}

SegmentWatcher::~SegmentWatcher() {
  if (!thread_.joinable()) return;
  stop_tx_->send();
  thread_.join();
}

Result<std::uint32_t> SegmentWatcher::finalize(std::uint64_t end_ms) {
  context_.running->store(false);
  stop_tx_->send();
  {
    std::lock_guard lock(context_.active->mutex);
    if (auto stopped = stop_recording_child(context_.active->recording); !stopped) {
      // The thread has its stop message and ends by itself; it is not waited for.
      if (thread_.joinable()) thread_.detach();
      return fail(stopped.error());
    }
  }
  if (thread_.joinable()) thread_.join();
  if (thread_failed_->load()) return fail("Segment watcher thread panicked.");
  auto drained = drain_segments(context_, end_ms, true);
  // Every segment is queued: nothing is left to recover. After a failure (a full disk)
  // the rest is tried again in the background until it is queued; the manifest stays
  // meanwhile, so should Korvelle end first, its next start recovers the rest.
  if (drained) {
    context_.journal->remove();
  } else {
    keep_queuing(context_, end_ms);
  }
  return drained;
}

}  // namespace korvelle::recorder
