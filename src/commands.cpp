/*
 * Carries a page's command from its name and JSON text to a reply. The table gives the body and
 * whether it runs in the background; run_body parses the text, wraps it in Args and turns
 * exceptions into failure outcomes, so bodies may simply throw on a bad argument. Synchronous
 * commands reply before dispatch_command returns, asynchronous ones later from the main thread.
 * The session commands share the managed AppUploadState: they change its api_session first and
 * wake the worker afterwards, so that the next pass sees the new account.
 */
#include "commands.h"

#include <map>

#include "autostart.h"
#include "build_config.h"
#include "command_bodies.h"
#include "json_util.h"
#include "recording_commands.h"
#include "recording_preset.h"
#include "runtime.h"
#include "session_store.h"
#include "state.h"
#include "tray.h"
#include "upload/pipeline.h"

namespace korvelle {

using nlohmann::ordered_json;

namespace {

// With `async` set, the body runs on a spawned task and may wait; otherwise it holds up the caller
// of dispatch_command until it returns.
struct CommandEntry {
  commands::Body body;
  bool async;
};

// Built on the first call and only read after that, so lookups from several threads need no lock.
// A body that is declared but not listed here cannot be reached by the page.
const std::map<std::string, CommandEntry>& command_table() {
  using namespace commands;
  static const std::map<std::string, CommandEntry> table = {
      {"show_app_window", {show_app_window, false}},
      {"is_native_recording_active", {is_native_recording_active, false}},
      {"set_upload_session", {set_upload_session, false}},
      {"clear_upload_session", {clear_upload_session, false}},
      {"refresh_desktop_session", {refresh_desktop_session, true}},
      {"store_desktop_session", {store_desktop_session, true}},
      {"load_desktop_session", {load_desktop_session, false}},
      {"clear_desktop_session", {clear_desktop_session, false}},
      {"get_upload_preferences", {get_upload_preferences, false}},
      {"set_upload_preferences", {set_upload_preferences, false}},
      {"get_recording_preset", {get_recording_preset, false}},
      {"get_start_at_login", {get_start_at_login, false}},
      {"set_start_at_login", {set_start_at_login, false}},
      {"pending_upload_count", {pending_upload_count, false}},
      {"other_accounts_upload_count", {other_accounts_upload_count, false}},
      {"list_upload_jobs", {list_upload_jobs, false}},
      {"enqueue_upload_job", {enqueue_upload_job, false}},
      {"start_upload_job_cmd", {start_upload_job_cmd, false}},
      {"start_all_ready_uploads_cmd", {start_all_ready_uploads_cmd, false}},
      {"retry_upload_job", {retry_upload_job, false}},
      {"upload_recording_to_drive", {upload_recording_to_drive, false}},
      {"check_screen_permission", {check_screen_permission, true}},
      {"request_screen_permission_cmd", {request_screen_permission_cmd, true}},
      {"start_native_recording", {start_native_recording, true}},
      {"stop_native_recording", {stop_native_recording, true}},
  };
  return table;
}

CommandOutcome run_body(const AppPtr& app, const std::string& name, commands::Body body, const std::string& args_json) {
  ordered_json args;
  try {
    // Empty text and a JSON null both end up as an empty object, so a command without arguments
    // can be called either way. An array or a plain value is refused below, because Args looks
    // values up by key.
    args = args_json.empty() ? ordered_json::object() : jsonx::parse_strict(args_json);
  } catch (const jsonx::JsonError& e) {
    return CommandOutcome::failure("invalid args for command `" + name + "`: " + e.what());
  }
  if (args.is_null()) args = ordered_json::object();
  if (!args.is_object()) return CommandOutcome::failure("invalid args for command `" + name + "`: expected an object");
  try {
    // An ArgError already names the command and the key, so its text goes out unchanged, while
    // other exceptions get the command's name put in front.
    return body(app, Args(name, args));
  } catch (const ArgError& e) {
    return CommandOutcome::failure(e.what());
  } catch (const std::exception& e) {
    // A body that throws is a failed task: answer its text rather than leave the page waiting.
    return CommandOutcome::failure(std::string("command `") + name + "` failed: " + e.what());
  }
}

}  // namespace

bool is_command(const std::string& name) { return command_table().count(name) != 0; }

// Answers false for an unknown name as well as for a synchronous command; is_command tells the two
// apart.
bool is_async_command(const std::string& name) {
  auto it = command_table().find(name);
  return it != command_table().end() && it->second.async;
}

// False means the name is unknown and `reply` has not been called, so the caller still owes the
// page an answer.
bool dispatch_command(const AppPtr& app, const std::string& name, const std::string& args_json, CommandReply reply) {
  auto it = command_table().find(name);
  if (it == command_table().end()) return false;
  const auto entry = it->second;
  if (!entry.async) {
    reply(run_body(app, name, entry.body, args_json));
    return true;
  }
  // The task outlives this call, so it holds its own copies of the name and the argument text and
  // shares ownership of the application.
  runtime::spawn([app, name, body = entry.body, args_json, reply = std::move(reply)]() mutable {
    auto outcome = run_body(app, name, body, args_json);
    // The outcome is handed back through the event loop because the reply belongs on the main
    // thread, not on the task's.
    app->post_to_main([reply = std::move(reply), outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
  });
  return true;
}

// No value means the upload state is not registered yet. Once it is, the answer is an object, with
// "session" set to null when no session is stored.
std::optional<std::string> page_start_data(const AppPtr& app) {
  auto upload = app->state().try_get<AppUploadState>();
  if (!upload) return std::nullopt;
  auto session = session_store::load_session(upload->app_data_dir);
  ordered_json data = {{"session", session ? session->to_json() : ordered_json(nullptr)}};
  // Text that is not valid UTF-8 is written with U+FFFD in its place; the default handler would
  // throw here.
  return data.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// --- Args ---------------------------------------------------------------------------

void Args::fail(const char* key, const std::string& detail) const {
  // Always throws, so the code after a failed check can use the value without testing it again.
  throw ArgError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail);
}

// A missing key and an explicit null are the same to the optional getters. The pointer leads into
// the arguments' own JSON and copies nothing.
const ordered_json* Args::optional_value(const char* key) const {
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike optional_value, this lets a null through; the getter's type check then refuses it, so the
// page reads of a wrong type and not of a missing key.
const ordered_json& Args::required_value(const char* key) const {
  auto it = args_.find(key);
  if (it == args_.end()) fail(key, "command " + command_ + " missing required key " + key);
  return *it;
}

namespace {
std::string expected(const ordered_json& v, const char* what) {
  return "invalid type: " + jsonx::type_name(v) + ", expected " + what;
}
}  // namespace

std::string Args::required_string(const char* key) const {
  const auto& v = required_value(key);
  if (!v.is_string()) fail(key, expected(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_string(const char* key) const {
  const auto* v = optional_value(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, expected(*v, "a string"));
  return v->get<std::string>();
}

bool Args::required_bool(const char* key) const {
  const auto& v = required_value(key);
  if (!v.is_boolean()) fail(key, expected(v, "a boolean"));
  return v.get<bool>();
}

std::optional<bool> Args::optional_bool(const char* key) const {
  const auto* v = optional_value(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(key, expected(*v, "a boolean"));
  return v->get<bool>();
}

std::uint64_t Args::required_u64(const char* key) const {
  const auto& v = required_value(key);
  // The parser stores non-negative whole numbers as unsigned; the second test admits a signed
  // value that is not negative. 7 passes, -5 is refused by the next line with its value quoted,
  // and 7.0 is a floating-point number and gets the type error.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) return v.get<std::uint64_t>();
  if (v.is_number_integer()) fail(key, "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u64");
  fail(key, expected(v, "u64"));
}

std::optional<RecordingPresetInput> Args::optional_preset(const char* key) const {
  const auto* v = optional_value(key);
  if (!v) return std::nullopt;
  try {
    return RecordingPresetInput::from_json(*v);
  } catch (const std::invalid_argument& e) {
    // Puts the preset's own complaint into the usual argument error, so the page learns which key
    // was wrong.
    fail(key, e.what());
  }
}

std::optional<std::uint64_t> Args::optional_u64(const char* key) const {
  // Only absence and null are settled here; a value that is present meets the same range and type
  // checks as a required one.
  if (!optional_value(key)) return std::nullopt;
  return required_u64(key);
}

// --- Simple commands -------------------------------------------------------------------

namespace commands {

CommandOutcome show_app_window(const AppPtr& app, const Args&) {
  // Listed as synchronous, so the window work stays on the dispatching thread and off the
  // background tasks.
  tray::show_main_window(app);
  return CommandOutcome::success();
}

CommandOutcome is_native_recording_active(const AppPtr& app, const Args& args) {
  auto state = require_state<RecordingState>(app, "state", args.command());
  // The guard keeps the lock while the session pointer is tested, so a start or stop cannot change
  // it in between. A poisoned lock is answered as a failure, since "not recording" could be
  // untrue.
  auto guard = state->lock();
  if (guard.poisoned()) return CommandOutcome::failure("poisoned lock: another task failed inside");
  return CommandOutcome::success(guard.session() != nullptr);
}

CommandOutcome set_upload_session(const AppPtr& app, const Args& args) {
  auto upload = require_state<AppUploadState>(app, "uploadState", args.command());
  upload::SessionData session{args.required_string("apiBase"), args.required_string("accessToken"),
                              args.required_string("refreshToken"), args.optional_string("userId").value_or("")};
  // Changes the session in memory only; store_desktop_session is the command that also writes it
  // to disk.
  upload->api_session->set(std::move(session));
  upload->worker.wake();
  return CommandOutcome::success();
}

// The page's refresh of the pair it holds. It goes through the same one exchange at a
// time as the upload worker's, so a refresh token is never sent twice: a pair the worker
// got first is answered instead, one being fetched is waited for.
CommandOutcome refresh_desktop_session(const AppPtr& app, const Args& args) {
  auto upload = require_state<AppUploadState>(app, "uploadState", args.command());
  upload::SessionData held{args.required_string("apiBase"), args.required_string("accessToken"),
                           args.required_string("refreshToken"), args.optional_string("userId").value_or("")};
  // May wait for an exchange under way, which is why the command is listed as asynchronous.
  auto fresh = upload::refresh_page_session(held, upload->api_session);
  if (!fresh) return CommandOutcome::failure(fresh.error());
  return CommandOutcome::success(ordered_json{{"accessToken", fresh->access_token}, {"refreshToken", fresh->refresh_token}});
}

CommandOutcome clear_upload_session(const AppPtr& app, const Args& args) {
  auto upload = require_state<AppUploadState>(app, "uploadState", args.command());
  // Leaves the stored session file alone; clear_desktop_session removes that too.
  upload->api_session->clear();
  // A pass counts the queue again for nobody signed in: the tray stops showing the
  // signed-out account's uploads.
  upload->worker.wake();
  return CommandOutcome::success();
}

CommandOutcome store_desktop_session(const AppPtr& app, const Args& args) {
  auto upload = require_state<AppUploadState>(app, "uploadState", args.command());
  const auto api_base = args.required_string("apiBase");
  StoredSession session;
  try {
    // The session is taken as raw JSON and checked by from_json; its error is rethrown as an
    // argument error for "session".
    session = StoredSession::from_json(args.required_value("session"));
  } catch (const jsonx::JsonError& e) {
    args.fail("session", e.what());
  }
  // A pair the page saves may be one this process has exchanged since (the page had not
  // heard of the refresh yet): the file keeps the newer one.
  if (auto newer = upload->api_session->replacement_for(
          {api_base, session.access_token, session.refresh_token, session.account()}))
    session.take_tokens(newer->access_token, newer->refresh_token);
  // Answered once another account's recording has stopped: the page shows the main
  // screen only after this, with nothing of that recording to take over.
  (void)recorder::stop_recording_of_other_account(app, session.account());
  // `session` holds the newer tokens by now, so the file and the memory below get the same pair. A
  // failed write returns before the shared session is set, and the worker then goes on with the
  // one it had.
  if (auto err = session_store::save_session(upload->app_data_dir, session)) return CommandOutcome::failure(*err);
  if (auto err = session_store::save_api_base(upload->app_data_dir, api_base)) return CommandOutcome::failure(*err);
  upload->api_session->set({api_base, session.access_token, session.refresh_token, session.account()});
  upload->worker.wake();
  return CommandOutcome::success();
}

CommandOutcome load_desktop_session(const AppPtr& app, const Args& args) {
  auto upload = require_state<AppUploadState>(app, "uploadState", args.command());
  auto session = session_store::load_session(upload->app_data_dir);
  return CommandOutcome::success(session ? session->to_json() : ordered_json(nullptr));
}

CommandOutcome clear_desktop_session(const AppPtr& app, const Args& args) {
  auto upload = require_state<AppUploadState>(app, "uploadState", args.command());
  // Memory is cleared before the file, so uploads lose the session even if deleting the file fails
  // and the page gets an error.
  upload->api_session->clear();
  upload->worker.wake();  // see clear_upload_session
  if (auto err = session_store::clear_session(upload->app_data_dir)) return CommandOutcome::failure(*err);
  return CommandOutcome::success();
}

CommandOutcome get_upload_preferences(const AppPtr& app, const Args& args) {
  auto upload = require_state<AppUploadState>(app, "uploadState", args.command());
  return CommandOutcome::success(session_store::load_upload_preferences(upload->app_data_dir).to_json());
}

CommandOutcome set_upload_preferences(const AppPtr& app, const Args& args) {
  auto upload = require_state<AppUploadState>(app, "uploadState", args.command());
  UploadPreferences prefs{args.required_bool("autoUpload")};
  if (auto err = session_store::save_upload_preferences(upload->app_data_dir, prefs)) return CommandOutcome::failure(*err);
  // Answers the preferences just saved, in the same form as get_upload_preferences, so the page
  // can take them over without asking again.
  return CommandOutcome::success(prefs.to_json());
}

CommandOutcome get_start_at_login(const AppPtr&, const Args&) {
  // Looks at the autostart files on each call, so a change made outside the program shows up.
  return CommandOutcome::success(autostart::enabled(autostart::places_from_environment(KORVELLE_BUNDLE_ID)));
}

// Turns the start at login on or off; answers the state now in effect.
CommandOutcome set_start_at_login(const AppPtr&, const Args& args) {
  const bool on = args.required_bool("enabled");
  // Looked up for both directions, so an unknown program path also fails a request to switch off.
  auto program = autostart::own_program();
  if (!program) return CommandOutcome::failure(program.error());
  auto now = autostart::set_enabled(autostart::places_from_environment(KORVELLE_BUNDLE_ID), on, KORVELLE_PRODUCT_NAME,
                                    *program);
  if (!now) return CommandOutcome::failure(now.error());
  // This is the state read back from the files, which the page should show in place of the one it
  // asked for.
  return CommandOutcome::success(*now);
}

CommandOutcome get_recording_preset(const AppPtr&, const Args&) {
  // Goes through text to get an ordered_json, which keeps the keys in the order the dump wrote
  // them.
  return CommandOutcome::success(ordered_json::parse(builtin_recording_preset().dump()));
}

}  // namespace commands
}  // namespace korvelle
