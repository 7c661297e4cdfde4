#pragma once
// The sign-in session the upload side works with.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "../result.h"

namespace korvelle::upload {

inline constexpr const char* kSessionExpiredText = "Session expired. Sign in again.";
// A refresh that finds the session gone: the user signed out meanwhile.
inline constexpr const char* kSignedOutText = "Sign in to upload recordings.";

// How long a caller whose refresh the service refused waits for the page to hand over
// a pair it refreshed at about the same time with the same token.
inline constexpr std::chrono::milliseconds kHandoverWait{3000};

struct SessionData {
  std::string api_base;
  std::string access_token;
  std::string refresh_token;

  bool operator==(const SessionData&) const = default;
};

// What a caller whose access token was refused goes on with.
struct Renewal {
  SessionData session;
  bool refreshed_here = false;  // this caller's exchange made the pair (it announces it)
};

// Process-wide, lock-protected, optional session. Shared by pointer: every holder sees
// the same value. The lock is held only to copy or replace the value, never across a
// request.
//
// It is also the one place where the native side refreshes: with strict rotation a
// refresh token works once, so two callers refreshing with the same token would have
// one of them refused. `renew` lets one exchange run at a time; callers arriving
// meanwhile wait for it and take its result.
class ApiSession {
 public:
  // Exchanges the refresh token of the given pair for a new pair (the request itself).
  using Exchange = std::function<Result<SessionData>(const SessionData&)>;

  explicit ApiSession(std::chrono::milliseconds handover_wait = kHandoverWait) : handover_wait_(handover_wait) {}

  std::optional<SessionData> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // A pair whose refresh token this process already exchanged is older than the one
  // held: the current pair stays (a late hand-over must not bring back a spent token).
  void set(SessionData session);
  void clear();

  // For a caller whose access token `refused_access` the service refused: the pair to
  // go on with. A newer pair than the refused one (another caller or the page refreshed
  // already) is answered at once; otherwise one caller exchanges the refresh token
  // while the others wait and take its result. A refused exchange waits up to the
  // hand-over wait for a newer pair before failing. Fails with `kSignedOutText` when
  // the session was cleared.
  Result<Renewal> renew(const std::string& refused_access, const Exchange& exchange);

 private:
  bool spent(const std::string& refresh_token) const;

  const std::chrono::milliseconds handover_wait_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<SessionData> value_;
  bool refreshing_ = false;
  // Refresh tokens this process exchanged successfully, newest last.
  std::deque<std::string> spent_;
};

}  // namespace korvelle::upload
