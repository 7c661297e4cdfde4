#pragma once
// The sign-in session the upload side works with.
#include <mutex>
#include <optional>
#include <string>

namespace korvelle::upload {

struct SessionData {
  std::string api_base;
  std::string access_token;
  std::string refresh_token;

  bool operator==(const SessionData&) const = default;
};

// Process-wide, lock-protected, optional session. Shared by pointer: every holder sees
// the same value. The lock is held only to copy or replace the value.
class ApiSession {
 public:
  std::optional<SessionData> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(SessionData session) {
    std::lock_guard lock(mutex_);
    value_ = std::move(session);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SessionData> value_;
};

}  // namespace korvelle::upload
