#pragma once
// The command interface between the page and the native side.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "recording_preset.h"

namespace korvelle {

// The answer to one command call: a JSON value, or an error text.
struct CommandOutcome {
  bool ok = true;
  nlohmann::ordered_json value;  // the result, or the error text as a JSON string

  static CommandOutcome success(nlohmann::ordered_json v = nullptr) { return {true, std::move(v)}; }
  static CommandOutcome failure(std::string text) { return {false, nlohmann::ordered_json(std::move(text))}; }
  std::string error() const { return ok ? std::string() : value.get<std::string>(); }
  // The answer as compact JSON for the page. Never throws: text that is not valid UTF-8
  // (an operating-system path, a server's odd answer quoted in an error) goes out with
  // U+FFFD in its place.
  std::string to_json_text() const {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
};

using CommandReply = std::function<void(CommandOutcome)>;

// Handles one call from the page. Must be called on the main thread. Answers `reply`
// exactly once, on the main thread (synchronous commands before returning, the
// asynchronous ones later). Returns false, without answering, when `name` is not a
// command of this program.
bool dispatch_command(const AppPtr& app, const std::string& name, const std::string& args_json, CommandReply reply);

// What the main window's own page is handed with its document, as JSON text:
// {"session": the stored session, or null}. Nothing until start-up has set up the
// upload state (the page then asks with load_desktop_session).
std::optional<std::string> page_start_data(const AppPtr& app);

// Whether `name` is one of the program's commands, and whether it runs asynchronously.
bool is_command(const std::string& name);
bool is_async_command(const std::string& name);

// --- Argument access for command bodies -------------------------------------------

// The shell's argument error: names the argument and the command.
struct ArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Args {
 public:
  Args(std::string command, const nlohmann::ordered_json& args) : command_(std::move(command)), args_(args) {}

  std::string required_string(const char* key) const;
  std::optional<std::string> optional_string(const char* key) const;
  bool required_bool(const char* key) const;
  std::optional<bool> optional_bool(const char* key) const;
  std::uint64_t required_u64(const char* key) const;
  std::optional<std::uint64_t> optional_u64(const char* key) const;
  // The raw value of a key, or nothing when missing or null.
  const nlohmann::ordered_json* optional_value(const char* key) const;
  const nlohmann::ordered_json& required_value(const char* key) const;
  // A `RecordingPresetInput` (object with the four keys, or an array of four values).
  std::optional<RecordingPresetInput> optional_preset(const char* key) const;

  [[noreturn]] void fail(const char* key, const std::string& detail) const;
  const std::string& command() const { return command_; }

 private:
  std::string command_;
  const nlohmann::ordered_json& args_;
};

// The managed state of type T, or the shell's missing-state error for `param`.
template <typename T>
std::shared_ptr<T> require_state(const AppPtr& app, const char* param, const std::string& command) {
  auto value = app->state().try_get<T>();
  if (!value) throw ArgError("state not managed for field `" + std::string(param) + "` on command `" + command + "`");
  return value;
}

}  // namespace korvelle
