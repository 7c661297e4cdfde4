#include "fs_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvelle {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

MaybeError write_file_atomic(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto tmp = path.parent_path() /
                   ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() & 0xffffff));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return os_error_text(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return os_error_text(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The descriptor is closed whatever fsync answers; the first error is the one told.
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return os_error_text(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error_text(err);
  }
  return std::nullopt;
}

std::optional<std::uintmax_t> file_size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

MaybeError create_dir_all(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return std::nullopt;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto err = create_dir_all(dir.parent_path(), 0777)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return os_error_text(errno);
  if (!std::filesystem::is_directory(dir, ec)) return os_error_text(ENOTDIR);
  return std::nullopt;
}

}  // namespace korvelle
