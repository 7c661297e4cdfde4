#pragma once
// The program's command line: --version, --help and --hidden, nothing else of its own.
#include <string>
#include <vector>

namespace korvelle {

struct CommandLine {
  enum class Action { Run, PrintVersion, PrintHelp, Fail };
  Action action = Action::Run;
  // The text to print: the version or help text on standard output, the error on
  // standard error (Fail).
  std::string text;
  // --hidden: the window stays hidden (in the tray) until the user asks for it, as a
  // start at login runs.
  bool start_hidden = false;
};

// Exit status for a command line that cannot be used.
inline constexpr int kUsageExitStatus = 2;

// Reads the arguments after the program name. Unknown options and stray arguments
// fail; --help wins over --version when both are given.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace korvelle
