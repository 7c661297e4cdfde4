#pragma once
// Moves the test process into a network namespace of its own with the loopback
// interface up, so that fixed ports (the single-instance guard's 47831) are private to
// it: no clash with other test runs or with a Korvelle running on this machine.
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvelle::testing {

// Empty when the process now has its own network; otherwise why not. Call before the
// process starts threads (a user namespace needs a single-threaded process).
inline std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return std::string("cannot make a private network namespace: ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    error = std::string("loopback flags: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error = std::string("loopback up: ") + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

}  // namespace korvelle::testing
