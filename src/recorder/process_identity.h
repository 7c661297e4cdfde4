#pragma once
// Which process a process id names: the id together with the process's start time, so
// a process id that the system has handed to another program since is not mistaken for
// the one recorded.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvelle::recorder {

// A text that names the running process `pid` and no later holder of the same id;
// nothing when no such process runs (or it cannot be looked at).
std::optional<std::string> process_identity(pid_t pid);

// What a running process is: its owner (effective user), its program and its
// arguments. Nothing when no such process runs or it cannot be looked at (another
// user's process, usually).
struct ProcessFacts {
  uid_t uid = 0;
  std::string program;            // the executable's path
  std::vector<std::string> args;  // the command line, program name first
};
std::optional<ProcessFacts> process_facts(pid_t pid);

// Whether `pid` still names the process whose identity was `identity`.
inline bool same_process_alive(pid_t pid, const std::string& identity) {
  auto now = process_identity(pid);
  return now && *now == identity;
}

}  // namespace korvelle::recorder
