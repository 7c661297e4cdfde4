// Command arguments through the dispatcher, as the page sends them: the first byte picks
// a command, the rest is its argument text. Every call answers exactly once, with a
// value or an error text, and never takes the process down.
//
// The app is the tests' fake shell with its data folder in the fuzzer's own folder;
// FFmpeg cannot be found and no display is set, so a recording start fails early.
// Paths that commands would move or read are pinned to a file in that folder. The token
// refresh is left out: it would reach whatever address the stored session names.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "fake_app.h"
#include "fuzz_support.h"
#include "json_util.h"
#include "state.h"

using namespace korvelle;
using korvelle::fuzzing::check;

namespace {

const std::vector<std::string> kCommands = {
    "show_app_window",        "is_native_recording_active", "set_upload_session",
    "clear_upload_session",   "store_desktop_session",      "load_desktop_session",
    "clear_desktop_session",  "get_upload_preferences",     "set_upload_preferences",
    "get_recording_preset",   "pending_upload_count",       "list_upload_jobs",
    "enqueue_upload_job",     "start_upload_job_cmd",       "start_all_ready_uploads_cmd",
    "retry_upload_job",       "upload_recording_to_drive",  "check_screen_permission",
    "request_screen_permission_cmd", "start_native_recording", "stop_native_recording",
    "other_accounts_upload_count", "get_start_at_login", "set_start_at_login",
};

struct World {
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  std::filesystem::path data = fuzzing::sandbox() / "data";

  World() {
    ::setenv("TMPDIR", fuzzing::sandbox().c_str(), 1);
    ::setenv("KORVELLE_FFMPEG", (fuzzing::sandbox() / "no-ffmpeg").c_str(), 1);
    ::setenv("PATH", (fuzzing::sandbox() / "no-bin").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // The start-at-login entry is written and read in the fuzzer's folder, never the user's.
    ::setenv("HOME", fuzzing::sandbox().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (fuzzing::sandbox() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (fuzzing::sandbox() / "config-dirs").c_str(), 1);
    std::filesystem::create_directories(data);
    app->add_window("main");
    app->state().manage(std::make_shared<RecordingState>());
    app->state().manage(std::make_shared<AppUploadState>(
        AppUploadState{upload::UploadWorker::without_thread(), data, std::make_shared<upload::ApiSession>()}));
  }
};

// A `path` argument names a file of the fuzzer's folder, whatever the input said; its
// type stays the input's, so argument checking is still exercised.
std::string pin_paths(const std::string& args) {
  try {
    auto value = jsonx::parse_strict(args);
    auto it = value.is_object() ? value.find("path") : value.end();
    if (it == value.end() || !it->is_string()) return args;
    *it = (fuzzing::sandbox() / "korvelle-pinned.mp4").string();
    return value.dump();
  } catch (const jsonx::JsonError&) {
    return args;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const auto& name = kCommands[data[0] % kCommands.size()];
  const auto args = pin_paths(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  std::vector<CommandOutcome> answers;
  AppPtr handle = world.app;
  const bool known = dispatch_command(handle, name, args, [&](CommandOutcome o) { answers.push_back(std::move(o)); });
  check(known, "every listed command is known");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answers.empty() && std::chrono::steady_clock::now() < deadline) {
    if (world.app->run_tasks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  world.app->run_tasks();
  check(answers.size() == 1, "a command answers exactly once");
  check(answers[0].ok || !answers[0].error().empty(), "a failure says why");
  world.app->clear_events();
  return 0;
}
