// Stopping the program: clients that keep their connections open between requests do
// not hold it up, and an answer under way still reaches its client.

#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace devservice::testing {
namespace {

// A plain TCP connection to the program on 127.0.0.1.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // Sends one keep-alive request and reads its whole answer (headers and the
  // Content-Length bytes of body); the connection stays open afterwards.
  bool exchange(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string got;
    char buf[4096];
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        if (at == std::string::npos || at > end) return false;
        const auto length = std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) return got.starts_with("HTTP/1.1 200");
      }
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True once the program has closed the connection (end of stream or reset),
  // false if it is still open after `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(Stop, IdleConnectionsAreClosedAtOnceWhileAnAnswerUnderWayGoesOut) {
  DevService svc;
  auto t = svc.login();

  // Connections the server would otherwise keep for its whole keep-alive time (30 s):
  // one after an answered request, one that never sent anything.
  RawConnection after_request(svc.port());
  ASSERT_TRUE(after_request.connected());
  ASSERT_TRUE(after_request.exchange("/__control/faults"));
  RawConnection silent(svc.port());
  ASSERT_TRUE(silent.connected());

  // A request whose answer is held back; the fault is used up once its handling began.
  svc.fault({{"kind", "delay"}, {"path", "/me$"}, {"delayMs", 3000}});
  auto slow = std::async(std::launch::async, [&] { return svc.get("/api/desktop/me", desktop(t.access)); });
  for (int i = 0; i < 3000 && !svc.get("/__control/faults").json()["faults"].empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(svc.get("/__control/faults").json()["faults"].empty()) << "the slow request never arrived";

  auto stopped = std::async(std::launch::async, [&] { svc.stop(); });
  // Idle connections go well before the keep-alive time, and before the held answer.
  EXPECT_TRUE(after_request.closed_within(std::chrono::seconds(20)));
  EXPECT_TRUE(silent.closed_within(std::chrono::seconds(20)));
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the idle connections were only closed once the answer under way was done";

  const auto answer = slow.get();
  EXPECT_EQ(answer.status, 200) << "the answer under way was cut by the stop";
  EXPECT_TRUE(answer.json().is_object()) << answer.body;
  stopped.get();
}

}  // namespace
}  // namespace devservice::testing
