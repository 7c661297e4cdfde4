#include "segment_watcher.h"

#include <ctime>

#include "../recording_indicator/recording_indicator.h"
#include "../runtime.h"
#include "../session_store.h"
#include "../state.h"
#include "../fs_util.h"
#include "../upload/pipeline.h"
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
  if (!session) {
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
                                     shift_id, recording_id, index, auto_upload, worker, *job_id);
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
    auto size = file_size_of(mkv);
    if (!size || *size < kMinSegmentBytes) return count;

    // Finished when FFmpeg has begun the next one, or, for the last, once the capture stopped.
    const auto next = segment_mkv_path(ctx.capture_id, index + 1);
    bool is_last = false;
    if (!present(next)) {
      if (!(final_pass && !ctx.running->load())) return count;
      is_last = !present(next);
    }

    auto ffmpeg = resolve_ffmpeg();
    if (!ffmpeg) return fail(ffmpeg.error());
    const auto mp4 = segment_mp4_path(ctx.capture_id, index);
    if (auto remuxed = remux_to_mp4(*ffmpeg, mkv, mp4); !remuxed) return fail(remuxed.error());
    auto mp4_size = file_size_of(mp4);
    if (!mp4_size || *mp4_size < kMinSegmentBytes)
      return fail("Segment " + std::to_string(index) + " remux produced an empty file.");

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

void run_watcher(WatcherContext ctx, std::shared_ptr<StopChannel> stop_rx) {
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
        if (drain_segments(ctx, now_ms(), true)) ctx.journal->remove();
        recording_indicator::close_frame_windows(ctx.app);
        recording_indicator::space_watch::stop();
        ctx.app->emit_event("recording://stopped", nullptr);
        return;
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
                                     std::uint32_t segment_seconds, std::shared_ptr<ManifestJournal> journal) {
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
                                    journal ? std::move(journal) : std::make_shared<ManifestJournal>()};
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
  // Every segment is queued: nothing is left to recover. After a failure the manifest
  // stays, and the next start of Korvelle tries the rest.
  if (drained) context_.journal->remove();
  return drained;
}

}  // namespace korvelle::recorder
