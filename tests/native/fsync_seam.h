#pragma once
// A seam around fsync for the test program that includes this header (once): the
// program's own fsync replaces the C library's, so a test can make it fail or run code
// at the moment a file is being flushed, before it is renamed into place.
#include <dlfcn.h>
#include <errno.h>

#include <functional>
#include <mutex>

namespace korvelle::testing {

class FsyncSeam {
 public:
  // Called instead of the real fsync while set: answers what fsync answers (with errno
  // set on failure). The hook is not called again for fsyncs made inside it.
  using Hook = std::function<int(int fd)>;

  explicit FsyncSeam(Hook hook) {
    std::lock_guard lock(mutex());
    hook_ref() = std::move(hook);
  }
  ~FsyncSeam() {
    std::lock_guard lock(mutex());
    hook_ref() = nullptr;
  }
  FsyncSeam(const FsyncSeam&) = delete;
  FsyncSeam& operator=(const FsyncSeam&) = delete;

  static int real_fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
  }

  static int call(int fd) {
    thread_local bool inside = false;
    Hook hook;
    {
      std::lock_guard lock(mutex());
      hook = hook_ref();
    }
    if (!hook || inside) return real_fsync(fd);
    inside = true;
    const int answer = hook(fd);
    inside = false;
    return answer;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static Hook& hook_ref() {
    static Hook h;
    return h;
  }
};

}  // namespace korvelle::testing

extern "C" int fsync(int fd) { return korvelle::testing::FsyncSeam::call(fd); }
