#pragma once
// A private X server for recorder tests and benchmarks: Xvfb on a free display number,
// never the developer's display. Also small helpers around the recorder's processes.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "recorder/process.h"

#include "scoped_env.h"

namespace korvelle::testing {

class Xvfb {
 public:
  // Starts Xvfb at 1280 × 720 and points DISPLAY at it for the life of this object.
  Xvfb() {
    const char* path = std::getenv("PATH");
    auto program = recorder::find_in_path("Xvfb", path ? path : "/usr/bin");
    if (!program) throw std::runtime_error("Xvfb is not installed");
    recorder::SpawnOptions options;
    options.pipe_stdout = true;
    options.signal_when_orphaned = SIGTERM;  // gone with the test, however it ends
    auto child = recorder::ChildProcess::spawn(
        *program, {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"}, options);
    if (!child) throw std::runtime_error("Xvfb did not start: " + child.error());
    child_ = std::move(*child);
    std::string number;
    char c;
    while (::read(child_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) throw std::runtime_error("Xvfb reported no display number");
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }
  ~Xvfb() {
    ::kill(child_.id(), SIGTERM);  // lets it remove its lock file and socket
    (void)child_.wait();
    ::unsetenv("DISPLAY");
  }
  const std::string& display() const { return display_; }
  pid_t pid() const { return child_.id(); }

 private:
  recorder::ChildProcess child_;
  std::string display_;
};

// Live (not yet reaped or zombie) children of this process named `name`.
inline int count_children(const std::string& name) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == name) ++count;
  }
  ::closedir(proc);
  return count;
}

// CPU seconds (user + system) a process has used; `pid` 0 for this process alone.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace korvelle::testing
