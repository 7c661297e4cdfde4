/*
 * Wraps POSIX and standard library file calls so that their failures come back as values: an error
 * text from the functions that write, an empty optional from those that read. write_file_atomic
 * fills a temporary sibling and renames it into place, while copy_own_file writes straight into
 * its target, so a failed copy can leave that truncated or partial. is_own_single_file and
 * copy_own_file share one ownership test, the first on a path, the second on the descriptor it
 * goes on to read.
 */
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
  // Stays in the target's folder because rename cannot cross file systems; for "a.json" the name
  // is ".a.json.tmp-", the process id, "-" and a number up to 16777215.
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
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return os_error_text(err);
    }
    // write may take fewer bytes than asked: if it takes 4 of 10, the loop comes round with 6
    // left.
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
    // Missing parents get 0777 less the umask; `mode` applies to the last folder alone.
    if (auto err = create_dir_all(dir.parent_path(), 0777)) return err;
  }
  // EEXIST passes because another process may have created the folder since the check; the next
  // test turns away a non-folder of that name.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return os_error_text(errno);
  if (!std::filesystem::is_directory(dir, ec)) return os_error_text(ENOTDIR);
  return std::nullopt;
}

namespace {

bool own_single(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid(); }

}  // namespace

bool is_own_single_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && own_single(st);
}

MaybeError copy_own_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  // O_NONBLOCK: a FIFO planted under the name must not hold the copy up; it is refused below.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return os_error_text(errno);
  struct stat st {};
  // Checks the open descriptor, so the file tested is the one read even if the name is replaced
  // meanwhile.
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return os_error_text(err);
  }
  if (!own_single(st)) {
    ::close(in);
    return from.string() + " is not a file of this user's own (a link, a file with other names or another user's)";
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return os_error_text(err);
  }
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (const char* p = buf; n > 0;) {
      const ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      p += w;
      n -= w;
    }
    if (err != 0) break;
  }
  ::close(in);
  // A delayed write error may surface only at close; an earlier error takes precedence.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return os_error_text(err);
  return std::nullopt;
}

}  // namespace korvelle
