#include "worker.h"

#include <condition_variable>
#include <mutex>

#include "storage.h"

namespace korvelle::upload {

struct UploadWorker::Shared {
  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  std::size_t wakes = 0;

  std::mutex busy_mutex;
  bool busy = false;
};

UploadWorker UploadWorker::without_thread() {
  UploadWorker w;
  w.shared_ = std::make_shared<Shared>();
  return w;
}

UploadWorker UploadWorker::start(AppPtr, std::filesystem::path, std::shared_ptr<ApiSession>) {
  return without_thread();
}

void UploadWorker::wake() const {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->wake_mutex);
    ++shared_->wakes;
  }
  shared_->wake_cv.notify_one();
}

std::size_t UploadWorker::queued_wakes() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->wake_mutex);
  return shared_->wakes;
}

bool UploadWorker::busy() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->busy_mutex);
  return shared_->busy;
}

bool UploadWorker::run_pass(const AppPtr&, const std::filesystem::path&, const std::shared_ptr<ApiSession>&,
                            const std::function<std::string()>&) const {
  return false;
}

Result<UploadJob> enqueue_segment(const std::filesystem::path& root, const std::filesystem::path& source,
                                  std::uint64_t duration_seconds, const std::string& started_at,
                                  const std::string& ended_at, const std::optional<std::string>& shift_id,
                                  const std::optional<std::string>& recording_id,
                                  std::optional<std::uint32_t> segment_index, bool auto_upload,
                                  const UploadWorker& worker) {
  auto job = move_into_pending(root, source, duration_seconds, started_at, ended_at, shift_id, recording_id,
                               segment_index);
  if (!job) return job;
  if (auto_upload) {
    worker.wake();
    return job;
  }
  job->status = JobStatus::Ready;
  if (auto saved = save_job(root, *job); !saved) return fail(saved.error());
  return job;
}

Result<UploadJob> start_upload_job(const std::filesystem::path& root, const std::string& job_id,
                                   const UploadWorker& worker) {
  auto job = load_job(root, job_id);
  if (!job) return job;
  if (job->status != JobStatus::Ready) return fail("Only ready chunks can be uploaded manually.");
  job->status = JobStatus::Pending;
  job->last_error.reset();
  job->next_retry_at.reset();
  if (auto saved = save_job(root, *job); !saved) return fail(saved.error());
  worker.wake();
  return job;
}

Result<std::uint32_t> start_all_ready_uploads(const std::filesystem::path& root, const UploadWorker& worker) {
  auto jobs = list_jobs(root);
  if (!jobs) return fail(jobs.error());
  std::uint32_t started = 0;
  for (const auto& job : *jobs) {
    if (job.status != JobStatus::Ready) continue;
    if (auto r = start_upload_job(root, job.id, worker); !r) return fail(r.error());
    ++started;
  }
  return started;
}

Result<UploadJob> retry_job(const std::filesystem::path& root, const std::string& job_id, const UploadWorker& worker) {
  auto job = load_job(root, job_id);
  if (!job) return job;
  job->status = JobStatus::Pending;
  job->attempts = 0;
  job->next_retry_at.reset();
  job->last_error.reset();
  if (auto saved = save_job(root, *job); !saved) return fail(saved.error());
  worker.wake();
  return job;
}

std::size_t pending_count(const std::filesystem::path& root) {
  auto jobs = list_jobs(root);
  if (!jobs) return 0;
  std::size_t count = 0;
  for (const auto& job : *jobs) {
    if (job.status == JobStatus::Completed) continue;
    if (job.status == JobStatus::Failed && job.attempts >= kMaxAttempts) continue;
    ++count;
  }
  return count;
}

}  // namespace korvelle::upload
