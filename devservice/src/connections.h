#pragma once

// The server's client connections as the stop sees them: a connection whose request
// is being answered is left to finish, one that waits idle for its next request is
// closed at once, so the server's threads do not sit out the keep-alive time.

#include <mutex>
#include <set>

namespace devservice {

class Connections {
 public:
  // A request arrived on the connection from `remote_port` (its head is read) ...
  void answering(int remote_port);
  // ... and its answer has gone out, or the connection was handed over.
  void answered(int remote_port);

  // Shuts down every connection to `local_port` that is not answering a request.
  void close_idle(int local_port);

 private:
  std::mutex mu_;
  std::set<int> answering_;  // remote ports; a connection answers one request at a time
};

}  // namespace devservice
