/*
 * Bodies of the page's upload commands, each turning its arguments into a call on the upload queue
 * or pipeline and the result into a CommandOutcome. The queue commands fetch the shared
 * AppUploadState first and take the data folder, the worker and the signed-in account from it.
 * Those that name a job check its owner before the queue operation runs, so a job of another
 * account is refused before that call. Queueing a file checks that the recorder made it, then
 * moves it in, then wakes the worker.
 */
#include "command_bodies.h"
#include "recorder/recordings_folder.h"
#include "state.h"
#include "upload/pipeline.h"
#include "upload/storage.h"
#include "upload/worker.h"

// The upload queue's commands.
namespace korvelle::commands {

using nlohmann::ordered_json;

namespace {

std::shared_ptr<AppUploadState> upload_state(const AppPtr& app, const Args& args) {
  return require_state<AppUploadState>(app, "uploadState", args.command());
}

// The shared ending of the commands that answer with one job, so a failed queue operation reaches
// the page with its own text.
CommandOutcome job_outcome(const Result<upload::UploadJob>& job) {
  if (!job) return CommandOutcome::failure(job.error());
  return CommandOutcome::success(job->to_json());
}

inline constexpr const char* kOtherAccountText = "This recording belongs to another account.";

// A job the signed-in account may act on: its own, or nobody's yet.
Result<void> check_own_job(const AppUploadState& state, const std::string& job_id) {
  auto job = upload::load_job(state.app_data_dir, job_id);
  // A job that cannot be loaded keeps load_job's error and is not reported as belonging to another
  // account.
  if (!job) return fail(job.error());
  if (!upload::belongs_to(*job, signed_in_account(state))) return fail(kOtherAccountText);
  return {};
}

}  // namespace

CommandOutcome pending_upload_count(const AppPtr& app, const Args& args) {
  auto state = upload_state(app, args);
  // pending_count gives 0 for a queue that cannot be listed, so that case reaches the page as a
  // count, while list_upload_jobs answers it with a failure.
  return CommandOutcome::success(upload::pending_count(state->app_data_dir, signed_in_account(*state)));
}

CommandOutcome other_accounts_upload_count(const AppPtr& app, const Args& args) {
  auto state = upload_state(app, args);
  return CommandOutcome::success(upload::others_pending_count(state->app_data_dir, signed_in_account(*state)));
}

CommandOutcome list_upload_jobs(const AppPtr& app, const Args& args) {
  auto state = upload_state(app, args);
  auto jobs = upload::list_jobs(state->app_data_dir);
  if (!jobs) return CommandOutcome::failure(jobs.error());
  // Only the signed-in account's own jobs (and nobody's yet): other accounts' recordings
  // are counted, never shown.
  const auto user = signed_in_account(*state);
  // An explicit array makes an empty or fully filtered queue answer []; a default-constructed
  // ordered_json would be null.
  ordered_json out = ordered_json::array();
  for (const auto& job : *jobs)
    if (upload::belongs_to(job, user)) out.push_back(job.to_json());
  return CommandOutcome::success(std::move(out));
}

CommandOutcome enqueue_upload_job(const AppPtr& app, const Args& args) {
  auto state = upload_state(app, args);
  const auto path = args.required_string("path");
  const auto duration = args.required_u64("durationSeconds");
  const auto started_at = args.required_string("startedAt");
  const auto ended_at = args.required_string("endedAt");
  const auto shift_id = args.optional_string("shiftId");
  const auto recording_id = args.optional_string("recordingId");
  // The page may only queue what the recorder made, never any other file of the user's.
  if (auto own = recorder::check_own_recording(path); !own) return CommandOutcome::failure(own.error());
  // The job is Pending from the start, without a segment index or a job id of its own choosing,
  // and it belongs to whoever is signed in at this moment.
  auto job = upload::move_into_pending(state->app_data_dir, path, duration, started_at, ended_at, shift_id,
                                       recording_id, std::nullopt, upload::JobStatus::Pending, std::nullopt,
                                       signed_in_account(*state));
  // Only a job that was really queued needs a pass. Without this message it would wait for the
  // worker's next timed pass, up to kWaitSeconds (30 s) away.
  if (job) state->worker.wake();
  return job_outcome(job);
}

CommandOutcome start_upload_job_cmd(const AppPtr& app, const Args& args) {
  auto state = upload_state(app, args);
  const auto job_id = args.required_string("jobId");
  if (auto own = check_own_job(*state, job_id); !own) return CommandOutcome::failure(own.error());
  return job_outcome(upload::start_upload_job(state->app_data_dir, job_id, state->worker));
}

CommandOutcome start_all_ready_uploads_cmd(const AppPtr& app, const Args& args) {
  auto state = upload_state(app, args);
  const auto user = signed_in_account(*state);
  // The queue operation takes a plain account id, so a missing sign-in has to be answered before
  // *user is read.
  if (!user) return CommandOutcome::failure(upload::kSignInText);
  auto started = upload::start_all_ready_uploads(state->app_data_dir, state->worker, *user);
  if (!started) return CommandOutcome::failure(started.error());
  return CommandOutcome::success(*started);
}

CommandOutcome retry_upload_job(const AppPtr& app, const Args& args) {
  auto state = upload_state(app, args);
  const auto job_id = args.required_string("jobId");
  if (auto own = check_own_job(*state, job_id); !own) return CommandOutcome::failure(own.error());
  // retry_job accepts a job in any status, so ownership is the one condition this command adds.
  return job_outcome(upload::retry_job(state->app_data_dir, job_id, state->worker));
}

// Works beside the queue: no job is made and the worker is not woken, so the outcome goes straight
// back to the caller when the call returns.
CommandOutcome upload_recording_to_drive(const AppPtr&, const Args& args) {
  const auto path = args.required_string("path");
  const auto upload_url = args.required_string("uploadUrl");
  const auto mime_type = args.required_string("mimeType");
  auto result = upload::upload_file_to_drive(path, upload_url, mime_type);
  if (!result) return CommandOutcome::failure(result.error());
  return CommandOutcome::success(result->to_json());
}

}  // namespace korvelle::commands
