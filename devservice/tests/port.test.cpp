// The stand-in's port: it is the only listener on it, and it can take a port again
// that an earlier server (the stand-in itself, or a test's own server) has just left,
// while the connections that server closed still wait out their TIME_WAIT.

#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace devservice::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A server as Node.js makes one (SO_REUSEADDR on its listener) that accepts one
// connection and closes it first, then stops listening: its port is left with a
// connection in TIME_WAIT. Answers the port.
int leave_port_in_time_wait() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = loopback(0);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopback(port);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  ::close(accepted);  // the server's side closes first and keeps the TIME_WAIT
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  ::close(listener);
  return port;
}

TEST(Port, TakesAPortLeftInTimeWaitByAnotherServer) {
  const int port = leave_port_in_time_wait();
  DevService svc({"--port", std::to_string(port)});
  EXPECT_EQ(svc.port(), port);
  EXPECT_EQ(svc.get("/api/desktop/update").status != 0, true);
}

TEST(Port, ASecondStandInCannotShareThePort) {
  DevService first;
  EXPECT_THROW(DevService({"--port", std::to_string(first.port())}), std::runtime_error);
  // The first one still answers every request.
  EXPECT_NE(first.get("/api/desktop/update").status, 0);
}

}  // namespace
}  // namespace devservice::testing
