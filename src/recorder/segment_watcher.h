#pragma once
// The segment watcher: turns every segment FFmpeg has finished into an MP4 upload job,
// and notices when FFmpeg ends by itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../app_handle.h"
#include "../result.h"
#include "../upload/session.h"
#include "../upload/worker.h"
#include "capture.h"
#include "disk_space.h"
#include "ffmpeg.h"
#include "manifest.h"

namespace korvelle::recorder {

// How often the watcher looks for finished segments.
inline constexpr std::chrono::seconds kWatchInterval{3};
// A segment file smaller than this may still be getting its header.
inline constexpr std::uintmax_t kMinSegmentBytes = 1024;

// Stop messages for the watcher thread. Any number of senders; a message sent once
// stays received.
class StopChannel {
 public:
  void send() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool try_recv() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Waits up to `timeout` for a message; true when one arrived.
  bool recv_timeout(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The low-disk guard of a running recording: every `interval`, each of `folders` must
// have `margin` bytes free, else the recording is stopped and what it captured queued.
// A margin of 0 turns the guard off.
struct DiskGuard {
  std::uint64_t margin = 0;
  std::vector<std::filesystem::path> folders;
  std::chrono::milliseconds interval = kDiskCheckInterval;
};

struct WatcherContext {
  std::uint64_t capture_id = 0;
  std::uint64_t started_at_ms = 0;
  std::shared_ptr<upload::ApiSession> api_session;
  std::shared_ptr<std::atomic<std::int32_t>> last_queued_index;
  std::shared_ptr<std::atomic<bool>> running;
  ActivePtr active;
  std::optional<std::string> shift_id;
  std::optional<std::string> server_recording_id;  // the recording every segment belongs to
  std::filesystem::path data_dir;
  AppPtr app;
  upload::UploadWorker worker;
  std::uint32_t segment_seconds = kSegmentSeconds;  // the length FFmpeg cuts at
  // The recording's manifest: journals each hand-over to the queue, goes once the last
  // segment is queued.
  std::shared_ptr<ManifestJournal> journal = std::make_shared<ManifestJournal>();
  DiskGuard disk;
  std::chrono::milliseconds requeue_interval = kRequeueInterval;
};

class SegmentWatcher {
 public:
  // Starts the watcher thread for one capture.
  static SegmentWatcher start(AppPtr app, std::filesystem::path data_dir, upload::UploadWorker worker,
                              std::shared_ptr<upload::ApiSession> api_session, std::uint64_t capture_id,
                              std::uint64_t started_at_ms, std::optional<std::string> shift_id,
                              std::optional<std::string> server_recording_id,
                              std::shared_ptr<std::atomic<std::int32_t>> last_queued_index,
                              std::shared_ptr<std::atomic<bool>> running, ActivePtr active,
                              std::uint32_t segment_seconds = kSegmentSeconds,
                              std::shared_ptr<ManifestJournal> journal = nullptr, DiskGuard disk = {},
                              std::chrono::milliseconds requeue_interval = kRequeueInterval);

  SegmentWatcher(SegmentWatcher&&) = default;
  SegmentWatcher& operator=(SegmentWatcher&&) = delete;
  // A watcher dropped without `finalize` has its thread told to stop and waited for.
  ~SegmentWatcher();

  // Stops FFmpeg, ends the thread and queues what is left; answers how many segments
  // this last pass queued. The watcher is used up. Segments the last pass could not
  // queue are tried again in the background (see `kRequeueInterval`).
  Result<std::uint32_t> finalize(std::uint64_t end_ms);

  const WatcherContext& context() const { return context_; }

 private:
  SegmentWatcher() = default;
  std::shared_ptr<StopChannel> stop_tx_;
  WatcherContext context_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_failed_;
};

// The thread body: a pass every 3 seconds until a stop message or FFmpeg's own end.
void run_watcher(WatcherContext context, std::shared_ptr<StopChannel> stop_rx);

// Queues every finished segment not queued yet; answers how many it queued.
// `end_ms` is the stop time, used for the last segment of a final pass. A final pass
// after FFmpeg ended removes an empty last segment file.
Result<std::uint32_t> drain_segments(const WatcherContext& context, std::uint64_t end_ms, bool final_pass);

// Hands the remuxed segment `index` to the upload queue with its times, journaled so a
// crash at any point neither loses it nor queues it twice: the job id is chosen and
// written to the manifest first, the Matroska file is removed after the hand-over,
// then the manifest records the segment as queued. Reads the auto-upload preference.
Result<upload::UploadJob> queue_segment(ManifestJournal& journal, const std::filesystem::path& data_dir,
                                        const upload::UploadWorker& worker, std::uint32_t index,
                                        const std::filesystem::path& mkv, const std::filesystem::path& mp4,
                                        std::uint64_t duration_seconds, std::uint64_t start_ms, std::uint64_t end_ms,
                                        const std::optional<std::string>& shift_id,
                                        const std::optional<std::string>& recording_id);

// The last lines of FFmpeg's standard error (at most `max_lines`), for a report.
std::string last_error_lines(const std::string& tail, std::size_t max_lines = 8);

// Local "%Y-%m-%dT%H:%M:%S"; the decimal milliseconds when out of range.
std::string ms_to_iso_local(std::uint64_t ms);

}  // namespace korvelle::recorder
