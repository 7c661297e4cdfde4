/*
 * Works through the stored jobs on a background thread and offers the calls that queue, start,
 * retry and count them. A wake or a timeout leads to `run_pass`, which admits one pass at a time;
 * `worker_pass` then gives ownerless jobs an account, registers segment times and hands due jobs
 * to `process_job`. Callers and thread share no job data in memory: a change is saved to the job
 * file first and the worker woken afterwards, so the next pass finds it on disk. Copies of an
 * `UploadWorker` share one `Shared` block.
 */
#include "worker.h"

#include <condition_variable>
#include <mutex>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "pipeline.h"
#include "storage.h"

namespace korvelle::upload {

namespace {

void emit(const AppPtr& app, const char* name, const nlohmann::json& payload) {
  if (!app) return;
  try {
    app->emit_event(name, payload);
  } catch (...) {
    // An event that cannot be sent is not a failure of the upload.
  }
}

// Goes through the job's own compact text, so the page receives the same fields that `to_compact`
// writes.
nlohmann::json job_payload(const UploadJob& job) { return nlohmann::json::parse(job.to_compact()); }

// Records a failed attempt on the job as it is in its file, and tells the page.
void record_failure(const AppPtr& app, const std::filesystem::path& root, const std::string& job_id,
                    const std::string& message, const std::function<std::string()>& now) {
  // Read again because `process_job` is given only the id, and the listed copy may be behind the
  // file. If it cannot be loaded, the page is still told, but nothing is recorded.
  auto job = load_job(root, job_id);
  if (!job) {
    emit(app, "upload://failed", {{"error", message}, {"jobId", job_id}});
    return;
  }
  if (message.find("UPLOAD_URL_EXPIRED") != std::string::npos) {
    // Not counted: a new address is requested at the next attempt.
    job->upload_url.reset();
    job->upload_url_created_at.reset();
    (void)save_job(root, *job);
    // Status and attempts stay as stored, so the page gets a progress event and no failure.
    emit(app, "upload://progress", job_payload(*job));
    return;
  }
  job->status = JobStatus::Failed;
  job->attempts += 1;
  job->last_error = message;
  // The count starts at 1 and the table at 0, so the first failure takes the first delay. With a
  // clock of 1000000 and a delay of 5000, the retry time is "1005000". Past the table no time is
  // stored, and only `kMaxAttempts` holds the job back.
  if (job->attempts >= 1 && job->attempts <= std::size(kRetryDelaysMs)) {
    const std::uint64_t current = parse_epoch_ms(now()).value_or(0);
    job->next_retry_at = std::to_string(current + kRetryDelaysMs[job->attempts - 1]);
  } else {
    job->next_retry_at.reset();
  }
  (void)save_job(root, *job);
  emit(app, "upload://progress", job_payload(*job));
  emit(app, "upload://failed", {{"error", message}, {"jobId", job_id}});
}

// Whether a pass may attempt the job now. Ready jobs wait for a manual start, while failed ones
// are tried again until `kMaxAttempts`. A retry time or clock that cannot be parsed does not hold
// a job back, and a time equal to now is due.
bool is_due(const UploadJob& job, const std::function<std::string()>& now) {
  if (job.status == JobStatus::Completed || job.status == JobStatus::Ready) return false;
  if (job.attempts >= kMaxAttempts) return false;
  if (job.next_retry_at && !job.next_retry_at->empty()) {
    if (auto at = parse_epoch_ms(*job.next_retry_at)) {
      const auto current = parse_epoch_ms(now());
      if (current && *current < *at) return false;
    }
  }
  return true;
}

}  // namespace

// A job without an owner belongs to everyone. With no user given, only such jobs match, because an
// empty optional never equals a filled one.
bool belongs_to(const UploadJob& job, const std::optional<std::string>& user) {
  return !job.owner_user_id || job.owner_user_id == user;
}

void worker_pass(const AppPtr& app, const std::filesystem::path& root, const std::shared_ptr<ApiSession>& session,
                 const std::function<std::string()>& now) {
  auto listed = list_jobs(root);
  if (!listed) return;
  auto jobs = std::move(*listed);
  auto current = session ? session->get() : std::nullopt;

  // A job of an older version records no account: the account signed in when it is
  // first seen again takes it, for good.
  if (current && !current->user_id.empty()) {
    for (auto& job : jobs) {
      if (job.owner_user_id) continue;
      // Loaded afresh so that the save does not undo changes made since the listing, and an owner
      // set meanwhile is kept.
      auto saved = load_job(root, job.id);
      if (!saved || saved->owner_user_id) continue;
      saved->owner_user_id = current->user_id;
      // The listed copy follows only after a successful save, so the loops below see the same
      // owner as the file.
      if (save_job(root, *saved)) job.owner_user_id = current->user_id;
    }
  }

  // Only the signed-in account's jobs go to the service; the others wait untouched
  // for their own account's next sign-in.
  // Registration pre-pass: tell the service each segment's time as early as possible.
  for (const auto& job : jobs) {
    if (!job.segment_index || job.time_registered) continue;
    // Asked anew for each job: the user may sign out or switch accounts while earlier jobs are
    // being handled.
    current = session ? session->get() : std::nullopt;
    if (!current || !belongs_to(job, current->user_id)) continue;
    (void)try_register_segment_time(*current, root, job, *job.segment_index, job.recording_id, app, session);
  }

  for (const auto& job : jobs) {
    if (!is_due(job, now)) continue;
    current = session ? session->get() : std::nullopt;
    if (!current) {
      emit(app, "upload://error", kSignInText);
      // Without a session none of the remaining jobs could go either, so the pass ends with one
      // message instead of one per job.
      return;
    }
    if (!belongs_to(job, current->user_id)) continue;
    // `process_job` gets the id rather than the listed copy, and each progress report is passed on
    // to the page as it comes.
    auto outcome = process_job(
        *current, root, job.id, [&](const UploadJob& j) { emit(app, "upload://progress", job_payload(j)); }, app,
        session, now);
    if (outcome) {
      emit(app, "upload://completed", job.id);
      if (app) app->background_work_ended();
    } else {
      record_failure(app, root, job.id, outcome.error(), now);
    }
  }
}

// State held in common by the copies of a worker. The two mutexes are separate, so waking the
// worker or asking whether it is busy never waits for a pass to finish.
struct UploadWorker::Shared {
  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  // Wakes not yet consumed, guarded by `wake_mutex`. A count rather than a flag, so that requests
  // made during a pass are kept.
  std::size_t wakes = 0;

  std::mutex busy_mutex;
  bool busy = false;
};

// Has the shared state but starts no loop: wakes are only counted until someone calls
// `wait_for_wake`, and passes run when `run_pass` is called directly.
UploadWorker UploadWorker::without_thread() {
  UploadWorker w;
  w.shared_ = std::make_shared<Shared>();
  return w;
}

UploadWorker UploadWorker::start(AppPtr app, std::filesystem::path root, std::shared_ptr<ApiSession> session,
                                 std::function<void(const UploadWorker&)> before_first_pass) {
  UploadWorker worker = without_thread();
  try {
    // The lambda holds its own copy of the worker, which keeps `Shared` alive after the returned
    // one is gone. The thread is detached and its loop has no exit, so it runs until the process
    // ends.
    std::thread([worker, app = std::move(app), root = std::move(root), session = std::move(session),
                 before = std::move(before_first_pass)] {
      // Runs on the new thread before the first wait. Wakes sent meanwhile are counted and served
      // afterwards.
      if (before) {
        try {
          before(worker);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Start-up work of the upload worker failed: %s\n", e.what());
        }
      }
      for (;;) {
        // The wait comes first, so even the first pass needs a wake or has to wait out
        // `kWaitSeconds`.
        worker.wait_for_wake();
        worker.run_pass(app, root, session);
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Unable to start the upload worker: %s\n", e.what());
    std::abort();
  }
  return worker;
}

void UploadWorker::wait_for_wake() const {
  std::unique_lock lock(shared_->wake_mutex);
  // The condition looks at the stored count, so a wake sent before the wait began is not lost. On
  // a timeout with no wakes nothing is subtracted, and the pass that follows picks up jobs whose
  // retry time has come.
  if (shared_->wake_cv.wait_for(lock, std::chrono::seconds(kWaitSeconds), [&] { return shared_->wakes > 0; }))
    --shared_->wakes;  // one message, one pass
}

void UploadWorker::wake() const {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->wake_mutex);
    // Raised under the lock, so the waiting thread cannot miss it between checking the count and
    // going to sleep.
    ++shared_->wakes;
  }
  shared_->wake_cv.notify_one();
}

std::size_t UploadWorker::queued_wakes() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->wake_mutex);
  // Three wakes sent during one pass read as 3 here and lead to three further passes.
  return shared_->wakes;
}

bool UploadWorker::busy() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->busy_mutex);
  return shared_->busy;
}

bool UploadWorker::run_pass(const AppPtr& app, const std::filesystem::path& root,
                            const std::shared_ptr<ApiSession>& session, const std::function<std::string()>& now) const {
  {
    std::lock_guard lock(shared_->busy_mutex);
    // A second caller is turned away at once instead of waiting; false means that no pass was run
    // for it.
    if (shared_->busy) return false;
    shared_->busy = true;
  }
  // Clears the flag however the pass ends.
  struct Clear {
    Shared& s;
    ~Clear() {
      std::lock_guard lock(s.busy_mutex);
      s.busy = false;
    }
  } clear{*shared_};
  try {
    worker_pass(app, root, session, now);
  } catch (const std::exception& e) {
    // A failing pass must not end the worker thread; the next pass starts afresh.
    std::fprintf(stderr, "Upload worker pass failed: %s\n", e.what());
  }
  // `clear` is destroyed only on return, so `busy()` still answers true during this call. It is
  // made after a failed pass too.
  if (app) app->background_work_ended();
  return true;
}

Result<UploadJob> enqueue_segment(const std::filesystem::path& root, const std::filesystem::path& source,
                                  std::uint64_t duration_seconds, const std::string& started_at,
                                  const std::string& ended_at, const std::optional<std::string>& shift_id,
                                  const std::optional<std::string>& recording_id,
                                  std::optional<std::uint32_t> segment_index, bool auto_upload,
                                  const UploadWorker& worker, const std::optional<std::string>& job_id,
                                  const std::optional<std::string>& owner) {
  // Saved once with its final status: a "pending" job saved first and made "ready"
  // afterwards could be uploaded by a worker pass in between.
  auto job = move_into_pending(root, source, duration_seconds, started_at, ended_at, shift_id, recording_id,
                               segment_index, auto_upload ? JobStatus::Pending : JobStatus::Ready, job_id, owner);
  // A ready job waits for a manual start, so there is nothing to wake the worker for.
  if (job && auto_upload) worker.wake();
  return job;
}

Result<UploadJob> start_upload_job(const std::filesystem::path& root, const std::string& job_id,
                                   const UploadWorker& worker) {
  auto job = load_job(root, job_id);
  if (!job) return job;
  // Keeps a job that is already pending, failed or completed from being queued again this way;
  // failed ones go through `retry_job`. The attempt count is left as it is here.
  if (job->status != JobStatus::Ready) return fail("Only ready chunks can be uploaded manually.");
  job->status = JobStatus::Pending;
  job->last_error.reset();
  job->next_retry_at.reset();
  if (auto saved = save_job(root, *job); !saved) return fail(saved.error());
  worker.wake();
  return job;
}

Result<std::uint32_t> start_all_ready_uploads(const std::filesystem::path& root, const UploadWorker& worker,
                                              const std::string& user) {
  auto jobs = list_jobs(root);
  if (!jobs) return fail(jobs.error());
  std::uint32_t started = 0;
  for (const auto& job : *jobs) {
    // Only a first selection from the listing: `start_upload_job` loads each job again and repeats
    // the status check.
    if (job.status != JobStatus::Ready || !belongs_to(job, user)) continue;
    // The first failure ends the run with its error. Jobs started before it stay pending, and each
    // has already sent its own wake.
    if (auto r = start_upload_job(root, job.id, worker); !r) return fail(r.error());
    ++started;
  }
  return started;
}

Result<UploadJob> retry_job(const std::filesystem::path& root, const std::string& job_id, const UploadWorker& worker) {
  auto job = load_job(root, job_id);
  if (!job) return job;
  job->status = JobStatus::Pending;
  // Unlike a manual start, this accepts any status and clears the count, which makes a job that
  // had reached `kMaxAttempts` due again.
  job->attempts = 0;
  job->next_retry_at.reset();
  job->last_error.reset();
  if (auto saved = save_job(root, *job); !saved) return fail(saved.error());
  worker.wake();
  return job;
}

namespace {

// Jobs still to upload that `counted` picks ("ready" ones included, jobs failed too
// often left out).
template <typename Pick>
std::size_t count_waiting(const std::filesystem::path& root, Pick counted) {
  auto jobs = list_jobs(root);
  // A queue that cannot be listed counts as empty; the caller gets no error.
  if (!jobs) return 0;
  std::size_t count = 0;
  for (const auto& job : *jobs) {
    if (job.status == JobStatus::Completed) continue;
    // The worker no longer tries these by itself, so they are not waiting; `retry_job` brings them
    // back into the count.
    if (job.status == JobStatus::Failed && job.attempts >= kMaxAttempts) continue;
    if (counted(job)) ++count;
  }
  return count;
}

}  // namespace

std::size_t pending_count(const std::filesystem::path& root, const std::optional<std::string>& user) {
  return count_waiting(root, [&](const UploadJob& job) { return belongs_to(job, user); });
}

std::size_t others_pending_count(const std::filesystem::path& root, const std::optional<std::string>& user) {
  // The exact opposite of `belongs_to`, so for the same user each waiting job falls into one of
  // the two counts and never both. Jobs without an owner are counted by `pending_count`.
  return count_waiting(root, [&](const UploadJob& job) { return job.owner_user_id && job.owner_user_id != user; });
}

}  // namespace korvelle::upload
