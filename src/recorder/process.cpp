/*
 * Starts child programs with a reduced environment and chosen descriptors, then collects their
 * output and exit status. A spawn prepares everything before the fork, and the child reports a
 * failed exec back through a pipe of its own, so the caller gets an error instead of a dead child.
 * An optional guard shell signals the child should this process vanish; it is stood down after the
 * child has ended but before it is reaped. The first status collected is stored and answers later
 * waits. The run-to-the-end helper builds on this, adding a joint read of both outputs and a time
 * limit.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "../fs_util.h"

extern char** environ;

namespace korvelle::recorder {

// Closes the descriptor held so far before taking over the other one. Without the self check,
// reset() would close the very descriptor that is to be kept.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// The -1 marks the object as empty, so a second call does not close a number that the system may
// have given out again.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- Exit status ------------------------------------------------------------------------

namespace {

// Gives an empty string for a number without a name, and to_string() then leaves out the
// parentheses. The macOS table holds lower-case names without the prefix, so "kill" becomes
// "SIGKILL".
std::string signal_name(int sig) {
#ifdef __APPLE__
  if (sig > 0 && sig < NSIG) {
    std::string name = sys_signame[sig];
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "SIG" + name;
  }
  return {};
#else
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::string();
#endif
}

}  // namespace

// A child ended by signal 9 gives "signal: 9 (SIGKILL)"; one that returned 2 gives "exit status:
// 2".
std::string ExitStatus::to_string() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (auto name = signal_name(signal); !name.empty()) text += " (" + name + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

// Expects a status from a wait that reports only ended children: whatever was not signaled is read
// as an exit code.
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFSIGNALED(status)) {
    s.signaled = true;
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  } else {
    s.code = WEXITSTATUS(status);
  }
  return s;
}

// --- Spawning -----------------------------------------------------------------------------

namespace {

// The kill comes first so that the blocking wait() has an end to wait for; that wait also retires
// a guard.
void force_kill_and_reap(ChildProcess& child) {
  child.kill();
  (void)child.wait();
}


// In the forked child: makes `from` the descriptor `to`, inherited across exec.
bool install_fd(int from, int to) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared by hand here. A real dup2 copy starts without the flag.
  if (from == to) {
    int flags = ::fcntl(to, F_GETFD);
    return flags >= 0 && ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(from, to) == to;
}

// In the forked child: closes every descriptor from `first` up (3, or 4 when descriptor
// 3 is handed to the child on purpose). `keep` (the close-on-exec pipe that reports a
// failed exec) stays open until the exec closes it. Only async-signal-safe calls.
void close_inherited_fds(int keep, int first) {
  const auto low = static_cast<unsigned>(first);
#if defined(__linux__) && defined(SYS_close_range)
  // Marked close-on-exec in one call (Linux 5.11); else closed around `keep` (5.9).
  if (::syscall(SYS_close_range, low, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Closes two ranges around `keep`: with `first` 3 and `keep` 7, that is 3 to 6 and then 8
  // upwards. When `keep` equals `first` the lower range would run backwards, which the kernel
  // refuses, so it is skipped.
  if (keep >= first && (keep == first || ::syscall(SYS_close_range, low, static_cast<unsigned>(keep - 1), 0u) == 0) &&
      ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0)
    return;
#endif
  // Last resort: close one number at a time up to the soft limit. The cap of 1 << 20 keeps a huge
  // limit from making this loop very long, and an unlimited or unreadable one leaves 65536.
  rlimit limit{};
  int most = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    most = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  for (int fd = first; fd < most; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace

// The read end is first, the write end second. Both are close-on-exec from the start, so a program
// started by another thread at the same moment cannot keep an end open and hold back the end of
// file.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool is_child_environment_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"PATH",   "HOME", "USER",     "LOGNAME", "DISPLAY", "XAUTHORITY",
                                                "TMPDIR", "TZ",   "LANGUAGE", "LANG"};
  for (auto kept : kNames)
    if (name == kept) return true;
  // "LC_ALL" passes, the bare prefix "LC_" does not.
  return name.starts_with("LC_") && name.size() > 3;
}

// Keeps whole "NAME=value" entries whose name is on the list. Entries without "=" are dropped, and
// a null environment gives an empty list.
std::vector<std::string> child_environment(char* const* environment) {
  std::vector<std::string> kept;
  for (char* const* entry = environment; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string_view::npos && is_child_environment_name(text.substr(0, eq))) kept.emplace_back(text);
  }
  return kept;
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const SpawnOptions& options) {
  // Everything the child touches is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in `argv_text`, which must not grow or go away before the
  // exec; the same holds for `env_text` below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(environ);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool set_umask = options.umask.has_value();
  const mode_t child_umask = options.umask.value_or(0);

  // Stands in for each standard stream that is not piped: reads end at once and writes are
  // discarded.
  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!dev_null) return fail(os_error_text(errno));
  std::pair<UniqueFd, UniqueFd> in, out, err;
  if (options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in = std::move(*p);
  }
  if (options.pipe_stdout) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    out = std::move(*p);
  }
  if (options.pipe_stderr) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    err = std::move(*p);
  }
  // The child reports a failed exec through this pipe; a successful exec closes it.
  auto report = make_pipe();
  if (!report) return fail(report.error());
  const bool pass_fd3 = options.fd3 >= 0;
  if (pass_fd3 && report->second.get() <= 3) {
    // Descriptor 3 is the child's own: the report pipe moves out of its way.
    UniqueFd moved(::fcntl(report->second.get(), F_DUPFD_CLOEXEC, 4));
    if (!moved) return fail(os_error_text(errno));
    report->second = std::move(moved);
  }
  const int child_fd3 = options.fd3;

  const int child_in = options.pipe_stdin ? in.first.get() : dev_null.get();
  const int child_out = options.pipe_stdout ? out.second.get() : dev_null.get();
  const int child_err = options.pipe_stderr ? err.second.get() : dev_null.get();
  const int report_fd = report->second.get();

  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    // Child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The shell ignores SIGPIPE; the child gets the default back, as a program expects.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The descriptor for 3 first moves above the standard three, so installing
    // those cannot replace it.
    const int fd3_source = pass_fd3 ? ::fcntl(child_fd3, F_DUPFD, 10) : -1;
    if ((pass_fd3 && fd3_source < 0) || !install_fd(child_in, 0) || !install_fd(child_out, 1) ||
        !install_fd(child_err, 2) || (pass_fd3 && ::dup2(fd3_source, 3) != 3)) {
      // errno is saved first because the write may change it. The parent turns this number into
      // the error it returns.
      int e = errno;
      [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
      ::_exit(127);
    }
    // Runs after the standard descriptors are in place, so it also closes the originals they were
    // copied from, and the temporary copy at 10 or above.
    close_inherited_fds(report_fd, pass_fd3 ? 4 : 3);
    if (set_umask) ::umask(child_umask);
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }

  // The parent must drop the child's ends. Its own copy of the report pipe's write end would keep
  // the read below from ever finishing, and a copy of the output ends would hide the end of the
  // child's output.
  report->second.reset();
  in.first.reset();
  out.second.reset();
  err.second.reset();

  int child_errno = 0;
  ssize_t got;
  // Blocks until the exec has succeeded or failed: no bytes mean that it closed the pipe and the
  // program runs, a whole int is the errno of the step that failed.
  do {
    got = ::read(report->first.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    // The child that failed to exec is reaped here, as no ChildProcess will exist to do it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_errno));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.stdin_ = std::move(in.second);
  child.stdout_ = std::move(out.first);
  child.stderr_ = std::move(err.first);

  if (options.signal_when_orphaned != 0) {
    // The guard reads one line: a line means "stand down", the end of the pipe means
    // Korvelle is gone, and then the child gets its one signal.
    SpawnOptions guard_options;
    guard_options.pipe_stdin = true;
    // The word after the script becomes $0, so the child's pid is $1 and the signal number $2.
    auto guard = spawn("/bin/sh", {"-c", "read -r line || kill -\"$2\" \"$1\"", "korvelle-guard", std::to_string(pid),
                                   std::to_string(options.signal_when_orphaned)},
                       guard_options);
    // A child that was to be guarded is not left running without its guard: it is killed, and the
    // caller sees only the error.
    if (!guard) {
      force_kill_and_reap(child);
      return fail(guard.error());
    }
    child.guard_ = std::make_unique<ChildProcess>(std::move(*guard));
  }
  return child;
}

// The source keeps pid -1, so its destructor finds no child to hand over.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guard_(std::move(other.guard_)),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

// Destroys the old value in place, which sends a child still running to the background reaper, and
// then builds the object anew from `other`.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(other));
  }
  return *this;
}

// Neither kills the child nor waits for it here. Closing the pipes first lets a child that reads
// its input see the end; one not yet reaped then moves, with its guard, into a detached thread
// that waits for it.
ChildProcess::~ChildProcess() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) {
    // Reaped in the background once it ends; the guard stays on duty until then.
    std::thread([child = std::make_shared<ChildProcess>(std::move(*this))] {
      (void)child->wait();
      child->pid_ = -1;  // reaped, or beyond reaping: nothing more to do
    }).detach();
  }
  pid_ = -1;
}

// Call this only once the child has ended and before it is reaped: until then its pid cannot pass
// to another process, so even a guard that does send its signal hits nothing else. The write may
// fail when the guard is already gone, which does not matter here.
void ChildProcess::retire_guard() {
  if (!guard_) return;
  (void)write_all(guard_->stdin_pipe().get(), "stand down\n");
  guard_->stdin_pipe().reset();
  (void)guard_->wait();
  guard_.reset();
}

// WNOWAIT leaves the child unreaped, so the waitpid that follows can still collect its status.
// Without blocking, a child still running leaves `si_pid` at 0, which reads as false.
Result<bool> ChildProcess::ended(bool block) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
      return info.si_pid != 0;
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

// An empty optional means the child still runs. With a guard the order is fixed: see that the
// child ended, retire the guard, then reap. The status is stored because the system hands it out
// just once.
Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  if (guard_) {
    auto done = ended(false);
    if (!done) return fail(done.error());
    if (!*done) return std::optional<ExitStatus>();
    retire_guard();
  }
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(status);
      return status_;
    }
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

// Takes the same steps as try_wait() but blocks in both the look and the reaping; a signal that
// interrupts the call only repeats it.
Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  if (guard_) {
    if (auto done = ended(true); !done) return fail(done.error());
    retire_guard();
  }
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(status);
      return *status_;
    }
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

// Refuses once a status is stored, since the reaped pid may by now belong to another process. A
// child that has ended but is not yet reaped still accepts the signal, so that counts as success.
std::optional<std::string> ChildProcess::kill() {
  if (pid_ <= 0 || status_) return "invalid argument: can't kill an exited process";
  if (::kill(pid_, SIGKILL) != 0) return os_error_text(errno);
  return std::nullopt;
}

// --- Helpers ----------------------------------------------------------------------------

std::string read_to_end(int fd) {
  // A read error stops the loop just as the end of file does, and what came until then is
  // returned.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

Result<ProcessOutput> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 SpawnOptions options, std::optional<std::chrono::milliseconds> time_limit) {
  // These three override what the caller chose: the child reads an empty input and both outputs
  // are collected.
  options.pipe_stdin = false;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto child = ChildProcess::spawn(program, args, options);
  if (!child) return fail(child.error());
  ProcessOutput output;
  // Both pipes are read together so that neither can fill up and stall the child.
  pollfd fds[2] = {{child->stdout_pipe().get(), POLLIN, 0}, {child->stderr_pipe().get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.stdout_bytes, &output.stderr_bytes};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + time_limit.value_or(std::chrono::milliseconds(0));
  while (open > 0) {
    int wait_ms = -1;
    if (time_limit) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with 0. Past the deadline
      // the result is 0, and poll still picks up output that is already there.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only a wait with a limit can return 0, so `time_limit` is set here. A limit of 1500 ms is
    // reported as "1.5 s".
    if (ready == 0) {
      force_kill_and_reap(*child);
      const auto seconds = std::chrono::duration<double>(*time_limit).count();
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", seconds);
      return fail(program.filename().string() + " did not finish within " + limit + " s");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up too: the bytes still in the pipe come out first, and
      // then a read of 0 marks the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the other pipe keeps its index while this one is
        // done.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  child->stdout_pipe().reset();
  child->stderr_pipe().reset();
  auto status = child->wait();
  if (!status) return fail(status.error());
  output.status = *status;
  return output;
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  // Keep a write to a pipe without reader from raising SIGPIPE: block the signal on this
  // thread for the write and take back the one the failed write raised.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE that was already waiting is not this write's, so it must be left for whoever it was
  // meant for.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  std::optional<std::string> error;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      // A pipe may take only part: if 60 of 100 bytes were accepted, the next round writes the
      // last 40.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    const int e = errno;
    if (e == EPIPE && !already_pending) {
#ifdef __APPLE__
      int sig;
      sigpending(&pending);
      // sigwait would block with nothing pending, so the signal is looked for first.
      if (sigismember(&pending, SIGPIPE) == 1) sigwait(&pipe_set, &sig);
#else
      // The zero timeout makes this return at once even when no signal is pending. It must come
      // before the old mask is restored, which would deliver the signal.
      timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
#endif
    }
    error = os_error_text(e);
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return error;
}

// The first match in list order wins. For "bin:/usr/bin" the entry "bin" is skipped and only
// "/usr/bin" is searched.
std::optional<std::filesystem::path> find_in_path(const std::string& name, std::string_view path_list) {
  while (true) {
    auto colon = path_list.find(':');
    auto entry = path_list.substr(0, colon);
    // Only absolute folders: an empty or relative entry would name the current folder.
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      std::error_code ec;
      // The file type is checked as well because folders usually pass the X_OK test; the error
      // code keeps an unreadable entry from throwing.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

}  // namespace korvelle::recorder
