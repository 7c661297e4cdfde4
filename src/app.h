#pragma once
// Start-up, the window and exit policies, and the orderly quit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app_handle.h"
#include "state.h"

namespace korvelle {

// The per-user application data folder for `bundle_id`: $XDG_DATA_HOME (or
// ~/.local/share) on Linux, ~/Library/Application Support on macOS.
std::optional<std::filesystem::path> resolve_app_data_dir(const std::string& bundle_id, std::string* error = nullptr);

// The title of the notification that tells why start-up failed; the shell writes the
// same words before the reason to standard error.
inline constexpr const char* kCouldNotStartTitle = "Korvelle could not start";

// The setup hook: runs once on the main thread after the main window exists.
// Answers an error text when start-up must fail. Recordings are cut every
// `segment_seconds`, a value of the build.
std::optional<std::string> setup_app(const AppPtr& app, const std::string& bundle_id,
                                     std::uint32_t segment_seconds = kAppSegmentSeconds);
// The setup hook's steps after the single-instance guard let this process run: the data
// folder, the upload worker, the restored session, the managed state and the tray.
std::optional<std::string> setup_after_guard(const AppPtr& app, const std::string& bundle_id,
                                             std::uint32_t segment_seconds = kAppSegmentSeconds);

// Window-event hook for a close request: answers true when the close is cancelled
// (every window but the recording frames is hidden instead).
bool on_window_close_requested(const AppPtr& app, const std::string& label);

// Run-event hook for an exit request: answers true when the exit may go ahead.
bool on_exit_requested();

// How long the quit sequence waits for a start or stop of a recording under way
// (a start takes up to about 10 s, a stop about 6 s plus the remux).
inline constexpr std::chrono::seconds kQuitWaitsForRecording{30};

// Starts the quit sequence on a new detached thread and returns at once.
void request_quit_application(const AppPtr& app);
// The quit sequence itself; only the first call does anything.
void quit_application(const AppPtr& app);

// The program's entry: builds and runs the shell. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace korvelle
