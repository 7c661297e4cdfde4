/*
 * Supports the HTTP handlers with socket lookup, loopback and content-type tests, and strict
 * number parsing. Sockets are found by walking the process's open descriptors and comparing ports,
 * which lets a request be traced to its connection and that connection be cut. The parsers return
 * an empty optional for input they do not accept.
 */
#include "http_support.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>

namespace devservice {
namespace {

// Ports are stored in network byte order. Other address families give 0, so their sockets do not
// match a real port.
std::uint16_t port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return 0;
}

}  // namespace

// The status goes into the body's `code` as well as the HTTP answer.
ApiError auth_error(int status, const std::string& code, const std::string& message) {
  ApiError e(status, message);
  e.body = {{"code", status}, {"error_code", code}, {"msg", message}};
  return e;
}

std::vector<ConnectedSocket> connected_sockets(int local_port) {
  std::vector<ConnectedSocket> out;
  std::error_code ec;
  // With `ec` given, a directory that cannot be opened makes the loop run over nothing instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const auto name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    // Fails for descriptors that are not sockets, such as open files, which are passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (port_of(local) != local_port) continue;
    // The listening socket has the same local port but no peer, so it drops out here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    out.push_back({fd, port_of(peer)});
  }
  return out;
}

int connection_fd(const httplib::Request& req) {
  for (const auto& s : connected_sockets(req.local_port))
    if (s.remotePort == req.remote_port) return s.fd;
  return -1;
}

void cut_connection(const httplib::Request& req) {
  int fd = connection_fd(req);
  // shutdown() ends the traffic but leaves the descriptor open for its owner to close, so its
  // number is not reused meanwhile.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool is_loopback_host(const std::string& host) {
  static const std::regex loopback_re(R"(^(localhost|127\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[::1\])(:\d{1,5})?$)",
                                      std::regex::icase);
  return std::regex_match(host, loopback_re);
}

bool is_json_type(const std::string& content_type) {
  // Drops parameters such as a charset. Without a semicolon, find() gives npos and the whole text
  // is kept.
  std::string type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/json";
}

// The last form is an IPv4 client as seen through an IPv6 socket.
bool is_loopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

std::optional<std::int64_t> parse_int(const std::string& text) {
  // 18 characters, sign included, stay well below the 64-bit limit, so the sum cannot overflow. A
  // sign with no digits is refused next.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -v : v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // The largest 19-digit number is below 2^64, so no overflow check is needed; 20-digit values are
  // refused even where they would fit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace devservice
