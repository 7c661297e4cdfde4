#pragma once
// Which process a process id names: the id together with the process's start time, so
// a process id that the system has handed to another program since is not mistaken for
// the one recorded.
#include <optional>
#include <string>
#include <sys/types.h>

namespace korvelle::recorder {

// A text that names the running process `pid` and no later holder of the same id;
// nothing when no such process runs (or it cannot be looked at).
std::optional<std::string> process_identity(pid_t pid);

// Whether `pid` still names the process whose identity was `identity`.
inline bool same_process_alive(pid_t pid, const std::string& identity) {
  auto now = process_identity(pid);
  return now && *now == identity;
}

}  // namespace korvelle::recorder
