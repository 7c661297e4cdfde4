#pragma once
// The web-view shell, seen from the core: a configuration and a set of hooks.
// Only the files of this folder include Qt.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../app_handle.h"
#include "../commands.h"

namespace korvelle::shell {

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string bundle_id;
  std::string content_security_policy;
  WindowConfig main_window;
  // The origins ("scheme://host[:port]") the windows may show; a window asked to go
  // anywhere else stays where it is and the address opens in the user's browser.
  std::vector<std::string> main_window_origins;
  // Where the web engine keeps the page's storage; empty keeps it in memory.
  std::filesystem::path web_storage_dir;
  // Where the main window's zoom (Ctrl+= / Ctrl+- / Ctrl+0) is kept; empty keeps it for
  // this run only.
  std::filesystem::path zoom_file;
  // The main window is made but not shown until asked for (a start at login).
  bool start_hidden = false;
};

struct ShellHooks {
  // Runs once on the main thread after the main window exists; an error text is fatal.
  std::function<std::optional<std::string>(const AppPtr&)> setup;
  // A window asked to close; answer true to cancel the close.
  std::function<bool(const AppPtr&, const std::string& label)> close_requested;
  // An exit was asked for; answer true to let it through.
  std::function<bool()> exit_requested;
  // A command from the main window's page; answer false when the name is unknown.
  std::function<bool(const AppPtr&, const std::string& name, const std::string& args_json, CommandReply reply)> command;
  // SIGTERM or SIGINT arrived (log-out, shutdown, Ctrl-C).
  std::function<void(const AppPtr&)> terminate_requested;
  // What the main window's own page gets with its document (a JSON text), or nothing.
  std::function<std::optional<std::string>(const AppPtr&)> page_start_data;
};

// Builds the shell, creates the main window, runs the setup hook and the event loop.
// Returns the exit status. A failure to build the shell or a failed setup ends the
// process with a message on standard error.
int run_shell(int argc, char** argv, const ShellConfig& config, const ShellHooks& hooks);

}  // namespace korvelle::shell
