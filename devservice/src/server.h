#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace devservice {

struct Options {
  int port = 3000;  // 0 picks a free port
  std::filesystem::path dataDir = "korvelle-devservice-data";
  std::optional<std::filesystem::path> seedFile;
  std::int64_t tokenLifetimeSeconds = 3600;
  // How long a refresh token that was already exchanged may still be used,
  // so that the page and the native side can refresh at about the same time.
  std::int64_t refreshReuseSeconds = 10;
  std::int64_t uploadSessionLifetimeSeconds = 7 * 24 * 3600;
  std::size_t maxJsonBytes = 1 << 20;
  std::optional<std::string> updateVersion;
  std::optional<bool> forceUpdate;
};

// The HTTP stand-in: service endpoints, Drive resumable uploads, control
// and inspection endpoints, all on 127.0.0.1.
class Service {
 public:
  // Loads the state from the data folder and applies the seed. Throws with
  // a readable message when either cannot be used.
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the listening socket; answers the port (the chosen one for 0), or
  // throws when the port cannot be bound.
  int bind();
  // Serves until stop() or POST /__control/shutdown.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devservice
