#include "pipeline.h"
#include "storage.h"

// Processing of one job. Every result that the service or Drive acknowledged is saved
// to the job file before the next step, so a run cut at any point resumes without
// redoing it.
namespace korvelle::upload {

Result<void> process_job(const SessionData& session, const std::filesystem::path& root, const std::string& job_id,
                         const ProgressFn& progress, AppPtr app, std::shared_ptr<ApiSession> api_session,
                         const NowFn& now) {
  auto loaded = load_job(root, job_id);
  if (!loaded) return fail(loaded.error());
  UploadJob job = std::move(*loaded);
  if (job.status == JobStatus::Completed) return {};

  auto created = Pipeline::create(session, std::move(app), std::move(api_session));
  if (!created) return fail(created.error());
  Pipeline& pipeline = *created;

  auto announce = [&] {
    if (progress) progress(job);
  };
  auto save = [&] { return save_job(root, job); };

  // Registration with the service.
  if (job.segment_index) {
    const std::uint32_t index = *job.segment_index;
    if (!(job.time_registered && job.recording_id)) {
      // Until registered, a segment's recording id is its recording session's: every
      // segment is registered under the recording it belongs to, whichever session is
      // open on the service by now.
      auto id = pipeline.register_segment(job, index, job.recording_id);
      if (!id) return fail(id.error());
      job.recording_id = *id;
      job.time_registered = true;
      if (auto r = save(); !r) return r;
    }
  } else if (!job.recording_id) {
    job.status = JobStatus::Creating;
    announce();
    if (auto r = save(); !r) return r;
    auto id = pipeline.create_recording(job);
    if (!id) return fail(id.error());
    job.recording_id = *id;
    if (auto r = save(); !r) return r;
  }

  if (job.recording_id && job.duration_seconds != 0) {
    if (auto r = pipeline.stage_recording(*job.recording_id, job); !r) return r;
  }
  if (!job.recording_id) return fail("Recording was not registered for upload.");
  const std::string recording_id = *job.recording_id;

  auto complete = [&]() -> Result<void> {
    job.status = JobStatus::Completed;
    job.percent = 100;
    announce();
    if (auto r = save(); !r) return r;
    return cleanup_job(root, job_id);
  };

  // What does the service still miss? A failed verify falls back to the upload path.
  auto verify = pipeline.get_verify(recording_id);
  if (!verify && verify.error().find("401") != std::string::npos) {
    auto refreshed = pipeline.refresh_token();
    verify = refreshed ? pipeline.get_verify(recording_id) : Result<VerifyResult>(fail(refreshed.error()));
  }
  if (verify) {
    if (verify->drive_file_id) job.drive_file_id = verify->drive_file_id;
    if (!verify->needs_upload) {
      if (verify->needs_finalize) {
        if (!job.drive_file_id) return fail("Drive file id missing for finalize");
        job.status = JobStatus::Finalizing;
        announce();
        if (auto r = save(); !r) return r;
        if (auto r = pipeline.finalize(recording_id, *job.drive_file_id, job.file_size_bytes, job.duration_seconds); !r)
          return r;
      }
      return complete();
    }
  }

  // An upload address is reused for at most an hour.
  if (job.upload_url && job.upload_url_created_at) {
    if (auto current = parse_epoch_ms(now())) {
      const std::uint64_t obtained = parse_epoch_ms(*job.upload_url_created_at).value_or(0);
      const std::uint64_t age = *current > obtained ? *current - obtained : 0;
      if (age > kUploadUrlMaxAgeMs) {
        job.upload_url.reset();
        job.upload_url_created_at.reset();
        if (auto r = save(); !r) return r;
      }
    }
  }
  const bool sent_already = job.file_size_bytes >= 1 && job.bytes_uploaded >= job.file_size_bytes && job.drive_file_id;
  const bool address_reused = job.upload_url.has_value();
  if (!job.upload_url) {
    job.status = JobStatus::Uploading;
    announce();
    auto url = pipeline.start_upload_session(recording_id, job);
    if (!url) return fail(url.error());
    job.upload_url = *url;
    job.upload_url_created_at = now();
    // A new address is a new upload: Drive holds none of it yet.
    if (!sent_already) {
      job.bytes_uploaded = 0;
      job.percent = 0;
    }
    if (auto r = save(); !r) return r;
  }

  job.status = JobStatus::Uploading;
  announce();
  if (address_reused && !sent_already) {
    // An earlier run may have been cut mid-transfer: Drive says what it kept, and the
    // transfer goes on from there (or is found complete).
    auto standing = pipeline.drive_upload_status(job);
    if (!standing) return fail(standing.error());
    if (*standing) job.drive_file_id = **standing;
  }
  auto drive_id = pipeline.upload_to_drive(job);
  if (!drive_id) return fail(drive_id.error());
  announce();
  job.drive_file_id = *drive_id;
  if (auto r = save(); !r) return r;

  job.status = JobStatus::Finalizing;
  job.percent = 99;
  announce();
  if (auto r = save(); !r) return r;
  if (auto r = pipeline.finalize(recording_id, *job.drive_file_id, job.file_size_bytes, job.duration_seconds); !r)
    return r;
  job.last_error.reset();
  return complete();
}

Result<RegisteredSegment> try_register_segment_time(const SessionData& session, const std::filesystem::path& root,
                                                    const UploadJob& job, std::uint32_t segment_index,
                                                    const std::optional<std::string>& session_recording_id,
                                                    AppPtr app, std::shared_ptr<ApiSession> api_session) {
  auto pipeline = Pipeline::create(session, std::move(app), std::move(api_session));
  if (!pipeline) return fail(pipeline.error());
  auto id = pipeline->register_segment(job, segment_index, session_recording_id);
  if (!id) return fail(id.error());
  // Reload: changes saved meanwhile by another thread survive.
  auto saved = load_job(root, job.id);
  if (!saved) return fail(saved.error());
  saved->recording_id = *id;
  saved->time_registered = true;
  saved->segment_index = segment_index;
  // Registered under this account: it is this account's from now on.
  if (!saved->owner_user_id && !session.user_id.empty()) saved->owner_user_id = session.user_id;
  if (auto r = save_job(root, *saved); !r) return fail(r.error());
  return RegisteredSegment{*id, std::move(*saved)};
}

}  // namespace korvelle::upload
