#pragma once
// Bodies of the page's commands. Each takes the application and the call's arguments
// and answers a value or an error text; argument errors are thrown as ArgError.
#include "commands.h"

namespace korvelle::commands {

using Body = CommandOutcome (*)(const AppPtr& app, const Args& args);

// Simple commands (commands.cpp).
CommandOutcome show_app_window(const AppPtr&, const Args&);
CommandOutcome is_native_recording_active(const AppPtr&, const Args&);
CommandOutcome set_upload_session(const AppPtr&, const Args&);
CommandOutcome clear_upload_session(const AppPtr&, const Args&);
CommandOutcome refresh_desktop_session(const AppPtr&, const Args&);
CommandOutcome other_accounts_upload_count(const AppPtr&, const Args&);
CommandOutcome store_desktop_session(const AppPtr&, const Args&);
CommandOutcome load_desktop_session(const AppPtr&, const Args&);
CommandOutcome clear_desktop_session(const AppPtr&, const Args&);
CommandOutcome get_upload_preferences(const AppPtr&, const Args&);
CommandOutcome set_upload_preferences(const AppPtr&, const Args&);
CommandOutcome get_recording_preset(const AppPtr&, const Args&);

// Upload queue commands (upload_commands.cpp).
CommandOutcome pending_upload_count(const AppPtr&, const Args&);
CommandOutcome get_start_at_login(const AppPtr&, const Args&);
CommandOutcome set_start_at_login(const AppPtr&, const Args&);
CommandOutcome list_upload_jobs(const AppPtr&, const Args&);
CommandOutcome enqueue_upload_job(const AppPtr&, const Args&);
CommandOutcome start_upload_job_cmd(const AppPtr&, const Args&);
CommandOutcome start_all_ready_uploads_cmd(const AppPtr&, const Args&);
CommandOutcome retry_upload_job(const AppPtr&, const Args&);
CommandOutcome upload_recording_to_drive(const AppPtr&, const Args&);

// Recording commands (recording_commands.cpp); these four run asynchronously.
CommandOutcome check_screen_permission(const AppPtr&, const Args&);
CommandOutcome request_screen_permission_cmd(const AppPtr&, const Args&);
CommandOutcome start_native_recording(const AppPtr&, const Args&);
CommandOutcome stop_native_recording(const AppPtr&, const Args&);

}  // namespace korvelle::commands
