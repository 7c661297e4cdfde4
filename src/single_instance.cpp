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
#include <thread>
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
// and other children never inherit it and keep the port after the app is gone.
int bind_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Waits up to the read time-out for the connection's first byte; nothing when none came.
std::optional<unsigned char> read_first_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, kReadTimeoutMs);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  unsigned char byte;
  ssize_t n;
  do n = ::recv(fd, &byte, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  return byte;
}

void listen_loop(int listener, AppPtr app) {
  for (;;) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy loop while out of descriptors
      continue;
    }
    // Only a later launch's own byte shows the window: a web page's request to this
    // address (it begins with a method name), a port scan or a silent connection does
    // nothing.
    if (read_first_byte(conn) == kWakeByte) tray::show_main_window(app);
    ::close(conn);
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
