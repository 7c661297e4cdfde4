#pragma once

// Runs the real korvelle-devservice program on a free loopback port with a
// data folder of its own, and talks to it over HTTP.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace devservice::testing {

using nlohmann::json;

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Accounts used by the tests, written to a seed file by DevService.
inline constexpr const char* kAdaEmail = "ada@korvelle.test";
inline constexpr const char* kAdaPassword = "ada-secret-7";
inline constexpr const char* kBenEmail = "ben@korvelle.test";
inline constexpr const char* kBenPassword = "ben-secret-9";

// Ada: shifts 09:00-13:00 and 14:00-18:00 every day, one hour of quota,
// Drive connected. Ben: no shifts, unscheduled recording allowed.
json test_seed();

struct Answer {
  int status = 0;  // 0 when no answer arrived
  std::string body;
  httplib::Headers headers;
  nlohmann::json json() const;  // null when the body is not JSON
  std::string header(const std::string& name) const;
};

struct Tokens {
  std::string access;
  std::string refresh;
};

class DevService {
 public:
  // Starts the program with `args` (besides --port 0, --data-dir, --seed).
  explicit DevService(std::vector<std::string> args = {}, json seed = test_seed());
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Stops the program (SIGTERM) and starts it again on the same data folder.
  void restart();
  void stop();
  // Waits until the program ends on its own; answers its exit status.
  int wait_exit();

  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  httplib::Client client() const;

  Answer get(const std::string& path, const httplib::Headers& headers = {}) const;
  Answer post(const std::string& path, const json& body, const httplib::Headers& headers = {}) const;
  Answer post_raw(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) const;
  Answer put(const std::string& path_and_query, const std::string& body, const httplib::Headers& headers = {}) const;
  Answer del(const std::string& path) const;

  Tokens login(const std::string& email = kAdaEmail, const std::string& password = kAdaPassword) const;

  // Adds a fault through the control endpoint.
  void fault(const json& knob) const;
  json requests() const;    // GET /__inspect/requests
  json recordings() const;  // GET /__inspect/recordings
  json drive() const;       // GET /__inspect/drive
  json recording(const std::string& id) const;

 private:
  void start();

  std::vector<std::string> args_;
  TempDir data_;
  std::filesystem::path seed_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The four desktop headers for a client at `date` and `minutes` past midnight.
httplib::Headers desktop(const std::string& access_token, const std::string& date = "2025-06-02",
                         int minutes = 600, int offset = -120);

// The path and query of an absolute http address.
std::string path_of(const std::string& url);

// A recording with a Drive upload session of `size` bytes; the recording session is
// closed again so a test can open as many as it needs.
struct Upload {
  std::string recording;
  std::string path;  // of the Drive upload address
};
Upload new_upload(const DevService& svc, const Tokens& t, std::uint64_t size);

// `size` bytes of a fixed pseudo-random pattern.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

}  // namespace devservice::testing
