#pragma once
// A fresh folder under the system temporary directory (or a given folder), removed with
// its contents.
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>

namespace korvelle::testing {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Tests that drop privileges need a base another user can enter: the build tree may sit
  // in a folder that is closed to everyone else (a clone under /root, say).
  explicit TempDir(const std::filesystem::path& base) {
    std::random_device rd;
    path_ = base / ("korvelle-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Give back write access first so read-only fixtures can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      ::chmod(it->path().c_str(), 0700);
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvelle::testing
