#pragma once
// Child processes: spawned with fork+exec and pipes, queried without blocking,
// killed, and always reaped.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../result.h"

namespace korvelle::recorder {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // signal number when signaled
  bool core_dumped = false;

  bool success() const { return !signaled && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;
  static ExitStatus from_wait_status(int status);
};

struct SpawnOptions {
  bool pipe_stdin = false;   // otherwise /dev/null
  bool pipe_stdout = false;  // otherwise /dev/null
  bool pipe_stderr = false;  // otherwise /dev/null
  // A signal the child receives once should Korvelle end (crash, kill) before it has
  // reaped the child; 0 for none. A small guard process waits on a pipe that only
  // Korvelle holds: the pipe's end tells the guard that Korvelle is gone.
  int signal_when_orphaned = 0;
  // The file-creation mask of the child alone (077: whatever it creates is owner-only).
  std::optional<mode_t> umask;
  // A descriptor the child gets as its descriptor 3, on purpose (FFmpeg's frame pipe);
  // -1 for none. Everything else above the standard three stays behind.
  int fd3 = -1;
};

// Every child gets only its own standard descriptors and the one `fd3` names (and nothing else of Korvelle's:
// not the web engine's sockets, not the debugging port, not the page's storage files)
// and this much of Korvelle's environment: what FFmpeg, xrandr and a shell need to
// find programs, the display, the user's folders, the temporary folder, the time
// zone and the language. Tokens, proxies, loader and FFmpeg settings (FFREPORT)
// stay behind.
bool is_child_environment_name(std::string_view name);
// The "NAME=value" entries of `environment` (a null-terminated list, as `environ`)
// that a child is given.
std::vector<std::string> child_environment(char* const* environment);

class ChildProcess {
 public:
  // Starts `program` (a path; no search) with `args`. The error is the operating
  // system's text ("No such file or directory (os error 2)").
  static Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const SpawnOptions& options = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes still held. A child that has not been reaped yet is left running
  // and reaped by a background thread once it ends.
  ~ChildProcess();

  pid_t id() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // The exit status once the child has ended (it is reaped then), nothing while it
  // runs; the error text when the query fails. Asking again after the end answers
  // the same status.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // SIGKILL; an error (the child already reaped) is answered as text.
  std::optional<std::string> kill();

  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

 private:
  // Stands the guard down; called once the child has ended and before it is reaped,
  // while its process id cannot yet belong to another process.
  void retire_guard();
  // Whether the child has ended, without reaping it.
  Result<bool> ended(bool block);

  pid_t pid_ = -1;
  std::unique_ptr<ChildProcess> guard_;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs `program` to its end with standard input from /dev/null, collecting both outputs.
// Of `options` only the settings besides the pipes count. With a `time_limit`, a program
// whose outputs are still open after it (a hung program, or one that left a child holding
// them) is killed and the run fails.
Result<ProcessOutput> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 SpawnOptions options = {},
                                 std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// A pipe, both ends close-on-exec: (read end, write end).
Result<std::pair<UniqueFd, UniqueFd>> make_pipe();

// Reads `fd` until end of file or an error.
std::string read_to_end(int fd);

// Writes all of `bytes`, retrying partial and interrupted writes. A closed reader gives
// the error EPIPE, never a SIGPIPE for the process, whatever its signal settings.
std::optional<std::string> write_all(int fd, std::string_view bytes);

// The first executable file named `name` in the colon-separated `path_list`.
std::optional<std::filesystem::path> find_in_path(const std::string& name, std::string_view path_list);

}  // namespace korvelle::recorder
