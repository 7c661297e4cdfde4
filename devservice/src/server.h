#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // Largest file an upload session may declare (and a whole upload may hold).
  std::uint64_t maxUploadBytes = 16ull << 30;
  std::optional<std::string> updateVersion;
  std::optional<bool> forceUpdate;
  // The secret that signs access tokens and the public key; by default a
  // random one kept in the data folder (DIR/jwt-secret, owner-only).
  std::optional<std::filesystem::path> jwtSecretFile;
  // The addresses Google sign-in may send the browser back to, compared whole
  // and exactly: the app's callback and the page's development server.
  std::vector<std::string> redirectUrls = {"korvelle://app/auth/callback", "http://localhost:5173/auth/callback",
                                           "http://127.0.0.1:5173/auth/callback"};
};

// The HS256 secret for `options` (read, or made and stored when absent).
// Throws with a readable message when the file cannot be used.
std::string load_jwt_secret(const Options& options);

// The back end's public anonymous key: a JWT of role "anon" signed with `secret`.
std::string anon_key(const std::string& secret);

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
