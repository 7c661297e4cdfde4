#include "single_instance.h"

#include <algorithm>
#include <arpa/inet.h>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>
#include <unistd.h>

#include "fs_util.h"
#include "tray.h"

namespace korvelle::single_instance {

namespace {

sockaddr_in loopback_address() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on the guard's address, or -1. Close-on-exec, so that FFmpeg
// and other children never inherit it and keep the port after the app is gone;
// non-blocking, so that the listener takes every pending connection and then goes back
// to its poll.
int bind_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as any listener here: no wait after a restart
  const auto addr = loopback_address();
  // A long backlog: while a burst of connections waits to be taken, a launch's own
  // connection is still accepted at once rather than retried a second later.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection waiting for its first byte, and when the listener stops waiting.
struct Waiting {
  int fd;
  std::chrono::steady_clock::time_point deadline;
};

enum class Read { Wake, Other, Nothing };

// The connection's first byte, if it has come; never blocks.
Read read_first_byte(int fd) {
  unsigned char byte;
  ssize_t n;
  do n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Nothing;
  // Only a later launch's own byte shows the window: a web page's request to this
  // address (it begins with a method name), a port scan or a connection closed without
  // a byte does nothing.
  return n == 1 && byte == kWakeByte ? Read::Wake : Read::Other;
}

// One thread, one poll() over the listening socket and every connection still waiting
// for its byte, each against its own deadline: no connection is waited on before the
// next is taken, so a silent one never holds up a later launch. At most
// `kMaxOpenConnections` wait at once; a newer connection closes the oldest.
void listen_loop(int listener, AppPtr app) {
  using clock = std::chrono::steady_clock;
  std::deque<Waiting> waiting;  // oldest first; deadlines in the same order
  std::vector<pollfd> fds;
  auto accept_paused_until = clock::time_point{};
  const auto answer = [&app](int fd) {
    const auto read = read_first_byte(fd);
    if (read == Read::Wake) tray::show_main_window(app);
    return read;
  };
  for (;;) {
    const auto now = clock::now();
    const bool accepting = now >= accept_paused_until;
    fds.clear();
    if (accepting) fds.push_back({listener, POLLIN, 0});
    for (const auto& w : waiting) fds.push_back({w.fd, POLLIN, 0});
    auto wake_at = accept_paused_until;
    if (!waiting.empty() && (accepting || waiting.front().deadline < wake_at)) wake_at = waiting.front().deadline;
    int timeout = -1;
    if (!waiting.empty() || !accepting) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, kReadTimeoutMs));
    }
    int ready;
    do ready = ::poll(fds.data(), fds.size(), timeout);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of memory: no busy loop

    // Bytes (or ends) that have come on the waiting connections.
    const std::size_t first = accepting ? 1 : 0;
    std::vector<bool> done(waiting.size(), false);
    if (ready > 0) {
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (fds[first + i].revents == 0) continue;
        if (answer(waiting[i].fd) != Read::Nothing) done[i] = true;
      }
    }
    std::deque<Waiting> kept;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (done[i]) ::close(waiting[i].fd);
      else kept.push_back(waiting[i]);
    }
    waiting.swap(kept);

    // New connections: a launch's byte usually comes with its connection, so it is read
    // at once; the others wait. A batch at a time, so that a steady stream of new
    // connections never keeps the waiting ones from being read or closed.
    if (accepting && ready > 0 && fds[0].revents != 0) {
      for (std::size_t taken = 0; taken < kMaxOpenConnections; ++taken) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
          // No busy loop while out of descriptors: the next accept is tried a little later.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accept_paused_until = clock::now() + std::chrono::milliseconds(100);
          break;  // EAGAIN: all taken
        }
        if (answer(conn) != Read::Nothing) {
          ::close(conn);
          continue;
        }
        if (waiting.size() >= kMaxOpenConnections) {
          ::close(waiting.front().fd);
          waiting.pop_front();
        }
        waiting.push_back({conn, clock::now() + std::chrono::milliseconds(kReadTimeoutMs)});
      }
    }

    // Connections whose wait is over close without effect.
    const auto after = clock::now();
    while (!waiting.empty() && waiting.front().deadline <= after) {
      ::close(waiting.front().fd);
      waiting.pop_front();
    }
  }
}

// Sends the wake byte to whoever listens; every failure is ignored.
void wake_running_instance() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto addr = loopback_address();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ssize_t n;
    do n = ::send(fd, &kWakeByte, 1, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
  }
  ::close(fd);
}

// The listener on the guard's port, from the kernel's IPv4 table, else its IPv6 one.
std::optional<ListenerEntry> guard_listener() {
  for (const char* table_path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = read_file(table_path);
    if (!table) continue;
    if (auto entry = find_loopback_listener(*table, kPort)) return entry;
  }
  return std::nullopt;
}

// The program holding the guard's port through `entry`, when it is not a Korvelle: its
// name and pid. Nothing when it is a Korvelle or cannot be told (no /proc).
std::optional<std::string> foreign_holder(const ListenerEntry& entry) {
  namespace fs = std::filesystem;
  if (entry.inode == 0) return std::nullopt;
  const std::string target = "socket:[" + std::to_string(entry.inode) + "]";
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  for (const auto& proc : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied, ec)) {
    const auto name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fs::directory_options::skip_permission_denied, fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).native() != target) continue;
      std::error_code exe_ec;
      const auto exe = fs::read_symlink(proc.path() / "exe", exe_ec);
      if (exe_ec) return std::nullopt;
      if (exe == self || exe.filename() == self.filename()) return std::nullopt;
      return exe.filename().string() + ", process " + name;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ListenerEntry> find_loopback_listener(const std::string& proc_net_tcp, std::uint16_t port) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
  //  "0: 0100007F:BAD7 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 ..."
  // /proc/net/tcp6 has the same columns with IPv6 addresses; of those, the any-address
  // and 127.0.0.1 written as an IPv4-mapped address also hold the guard's address.
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, ":%04X", port);
  const std::string holders[] = {std::string("0100007F") + port_text, std::string("00000000") + port_text,
                                 std::string(32, '0') + port_text,
                                 std::string("0000000000000000FFFF00000100007F") + port_text};
  std::istringstream lines(proc_net_tcp);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0;
    std::uint64_t inode = 0;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    if (std::find(std::begin(holders), std::end(holders), local) == std::end(holders)) continue;
    return ListenerEntry{static_cast<uid_t>(uid), inode};
  }
  return std::nullopt;
}

Outcome try_acquire(const AppPtr& app) {
  const int listener = bind_listener();
  if (listener >= 0) {
    std::thread(listen_loop, listener, app).detach();
    return {Acquire::Acquired, {}};
  }
  const auto entry = guard_listener();
  // Another user's program (even another user's Korvelle) would take the byte and show
  // this user nothing; which one it is cannot be read, its owner can.
  if (entry && entry->uid != ::geteuid())
    return {Acquire::PortTaken, "another user's program holds its port " + std::to_string(kPort) + "."};
  // Some program that is not a Korvelle would take the byte and never show anything:
  // say so instead of ending without a word.
  if (auto holder = entry ? foreign_holder(*entry) : std::nullopt) {
    return {Acquire::PortTaken, "another program (" + *holder + ") holds 127.0.0.1:" + std::to_string(kPort) +
                                    ", the address through which Korvelle keeps to one instance; close it and start "
                                    "Korvelle again"};
  }
  wake_running_instance();
  return {Acquire::OtherInstance, {}};
}

}  // namespace korvelle::single_instance
