#include "command_bodies.h"

// The upload queue's commands. Until the queue lands they answer a plain error.
namespace korvelle::commands {

namespace {
CommandOutcome not_yet() { return CommandOutcome::failure("Uploading recordings is not available yet."); }
}  // namespace

CommandOutcome pending_upload_count(const AppPtr&, const Args&) { return not_yet(); }
CommandOutcome list_upload_jobs(const AppPtr&, const Args&) { return not_yet(); }
CommandOutcome enqueue_upload_job(const AppPtr&, const Args&) { return not_yet(); }
CommandOutcome start_upload_job_cmd(const AppPtr&, const Args&) { return not_yet(); }
CommandOutcome start_all_ready_uploads_cmd(const AppPtr&, const Args&) { return not_yet(); }
CommandOutcome retry_upload_job(const AppPtr&, const Args&) { return not_yet(); }
CommandOutcome upload_recording_to_drive(const AppPtr&, const Args&) { return not_yet(); }

}  // namespace korvelle::commands
