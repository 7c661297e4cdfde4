#include "connections.h"

#include "http_support.h"

#include <sys/socket.h>

namespace devservice {

void Connections::answering(int remote_port) {
  std::lock_guard lock(mu_);
  answering_.insert(remote_port);
}

void Connections::answered(int remote_port) {
  std::lock_guard lock(mu_);
  answering_.erase(remote_port);
}

void Connections::close_idle(int local_port) {
  // Held throughout, so a request that is marked answering is never cut after the look.
  std::lock_guard lock(mu_);
  const auto sockets = connected_sockets(local_port);
  // A connection that failed to send its answer never reports it answered; once its
  // socket is gone the mark goes too, so a later connection from the same port is not
  // taken for it.
  std::erase_if(answering_, [&](int port) {
    for (const auto& s : sockets)
      if (s.remotePort == port) return false;
    return true;
  });
  for (const auto& s : sockets)
    if (!answering_.contains(s.remotePort)) ::shutdown(s.fd, SHUT_RDWR);
}

}  // namespace devservice
