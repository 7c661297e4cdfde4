#pragma once
// Background upload worker: one thread for the life of the process, and the small
// queue operations that the commands and the segment watcher call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../app_handle.h"
#include "../result.h"
#include "job.h"
#include "session.h"

namespace korvelle::upload {

// Seconds the worker waits for a wake-up before it makes a pass anyway.
inline constexpr int kWaitSeconds = 30;
// After this many failed attempts a job is no longer retried automatically.
inline constexpr std::uint32_t kMaxAttempts = 5;
// Retry delay after the 1st, 2nd, 3rd and 4th failed attempt.
inline constexpr std::uint64_t kRetryDelaysMs[] = {5'000, 30'000, 120'000, 600'000};

inline constexpr const char* kSignInText = "Sign in to upload recordings.";

// Handle of the worker thread: the sending end of its wake channel and its busy flag.
// Copies share the same channel.
class UploadWorker {
 public:
  UploadWorker() = default;

  // Starts the worker thread for the queue under `root`. Ends the process when the
  // thread cannot be started. The thread first runs `before_first_pass` (given this
  // handle), so that work the queue must wait for runs off the caller's thread and
  // still before the worker's first look at the queue.
  static UploadWorker start(AppPtr app, std::filesystem::path root, std::shared_ptr<ApiSession> session,
                            std::function<void(const UploadWorker&)> before_first_pass = {});
  // A wake channel and busy flag with no thread behind them (tests, tools).
  static UploadWorker without_thread();

  // Sends one wake-up message; never blocks. Each message causes at most one pass.
  void wake() const;
  // Messages sent and not yet taken by the thread.
  std::size_t queued_wakes() const;
  // Whether a pass is running.
  bool busy() const;

  // Runs one pass now on the calling thread unless one is already running (then
  // answers false). The thread uses the same path.
  bool run_pass(const AppPtr& app, const std::filesystem::path& root, const std::shared_ptr<ApiSession>& session,
                const std::function<std::string()>& now = chrono_now) const;

 private:
  // Waits for one wake-up message or the pass interval, whichever comes first.
  void wait_for_wake() const;

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// One pass over the queue without the busy flag: the registration pre-pass, then every
// due job processed in list order, failures recorded with their retry time.
void worker_pass(const AppPtr& app, const std::filesystem::path& root, const std::shared_ptr<ApiSession>& session,
                 const std::function<std::string()>& now = chrono_now);

// Whether account `user` (nothing: nobody signed in) may see `job` and send it to the
// service: it is that account's, or nobody's yet (a job of an older version, given to
// the first account that sees it).
bool belongs_to(const UploadJob& job, const std::optional<std::string>& user);

// Queues a finished segment: "pending" and a wake-up when `auto_upload`, else "ready".
// `job_id` and `owner` as in `move_into_pending`.
Result<UploadJob> enqueue_segment(const std::filesystem::path& root, const std::filesystem::path& source,
                                  std::uint64_t duration_seconds, const std::string& started_at,
                                  const std::string& ended_at, const std::optional<std::string>& shift_id,
                                  const std::optional<std::string>& recording_id,
                                  std::optional<std::uint32_t> segment_index, bool auto_upload,
                                  const UploadWorker& worker, const std::optional<std::string>& job_id = std::nullopt,
                                  const std::optional<std::string>& owner = std::nullopt);

// A "ready" job becomes "pending"; others fail with "Only ready chunks can be uploaded manually.".
Result<UploadJob> start_upload_job(const std::filesystem::path& root, const std::string& job_id,
                                   const UploadWorker& worker);
// Starts every "ready" job of account `user` (see `belongs_to`) in list order; answers
// how many were started.
Result<std::uint32_t> start_all_ready_uploads(const std::filesystem::path& root, const UploadWorker& worker,
                                              const std::string& user);
// Any job back to "pending" with its attempts reset.
Result<UploadJob> retry_job(const std::filesystem::path& root, const std::string& job_id, const UploadWorker& worker);

// Number of jobs of account `user` (see `belongs_to`) still to upload in the queue under
// `root` ("ready" ones included, jobs failed too often left out); 0 when the queue
// cannot be listed.
std::size_t pending_count(const std::filesystem::path& root, const std::optional<std::string>& user);
// Number of jobs of other accounts than `user` waiting in the queue, counted the same way.
std::size_t others_pending_count(const std::filesystem::path& root, const std::optional<std::string>& user);

}  // namespace korvelle::upload
