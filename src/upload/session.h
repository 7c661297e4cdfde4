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

struct SessionData {
  std::string api_base;
  std::string access_token;
  std::string refresh_token;
  // The account the tokens belong to (the service user id; the e-mail for a session
  // without one). Uploads go only under their own account's session.
  std::string user_id;

  bool operator==(const SessionData&) const = default;
};

// Whether `a` and `b` are sessions of the same account at the same service.
inline bool same_account(const SessionData& a, const SessionData& b) {
  return a.api_base == b.api_base && a.user_id == b.user_id;
}

// What a caller whose access token was refused goes on with.
struct Renewal {
  SessionData session;
  bool refreshed_here = false;  // this caller's exchange made the pair (it announces it)
};

// Process-wide, lock-protected, optional session. Shared by pointer: every holder sees
// the same value. The lock is held only to copy or replace the value, never across a
// request.
//
// It is also the one place where the whole process refreshes, the upload worker and,
// through a command, the page: with strict rotation a refresh token works once, so two
// callers refreshing with the same token would have one of them refused. One exchange
// runs at a time; callers arriving meanwhile wait for it, however long it takes, and
// take its result. A new pair is written to the settings file (through `Store`) before
// anyone hears of it, so the pair on disk is always the newest.
class ApiSession {
 public:
  // Exchanges the refresh token of the given pair for a new pair (the request itself).
  using Exchange = std::function<Result<SessionData>(const SessionData&)>;

  // The settings file's side: `save_refreshed` writes `fresh` in place of `from` when the
  // file still holds `from`'s tokens; `load` reads the stored pair.
  struct Store {
    std::function<void(const SessionData& from, const SessionData& fresh)> save_refreshed;
    std::function<std::optional<SessionData>()> load;
  };

  ApiSession() = default;
  explicit ApiSession(Store store) : store_(std::move(store)) {}

  std::optional<SessionData> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // A pair whose refresh token this process already exchanged is older than the one
  // held: the current pair stays (a late hand-over must not bring back a spent token).
  void set(SessionData session);
  void clear();
  // When `pair`'s refresh token was exchanged here already: the pair held now for the
  // same account, which replaces it (a save of the spent pair must not bring it back).
  std::optional<SessionData> replacement_for(const SessionData& pair) const;

  // For a caller whose access token (of `refused`) the service refused: the pair to go
  // on with. A newer pair of the same account (another caller or the page refreshed
  // already) is answered at once; otherwise one caller exchanges the refresh token
  // while the others wait and take its result. A refused exchange goes on with a newer
  // pair of the same account held or stored by then, else fails. Fails with
  // `kSignedOutText` when the session was cleared or is another account's now.
  Result<Renewal> renew(const SessionData& refused, const Exchange& exchange);

  // For the page, which holds `held`: a pair newer than it. When this process already
  // exchanged `held`'s refresh token, the newest pair of the same account (held here or
  // stored); when an exchange is under way, its result; otherwise `held` is exchanged
  // now (and becomes the session here when this is the same account's). A refused
  // exchange goes on with a newer pair held or stored by then, else fails with the
  // exchange's error.
  Result<SessionData> refresh_for(const SessionData& held, const Exchange& exchange);

 private:
  bool spent(const std::string& refresh_token) const;
  // A pair of `of`'s account other than `of` and not spent: held here, else stored.
  // Called with the lock held.
  std::optional<SessionData> newer_than(const SessionData& of) const;
  // Runs `exchange` with the lock released (the caller set `refreshing_`), saves a new
  // pair to the settings file, relocks and records the spent token.
  Result<SessionData> exchange_unlocked(std::unique_lock<std::mutex>& lock, const SessionData& from,
                                        const Exchange& exchange);
  // Ends the running exchange's turn (the lock held) and wakes the callers waiting.
  void end_turn();

  const Store store_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<SessionData> value_;
  bool refreshing_ = false;
  // Refresh tokens this process exchanged successfully, newest last.
  std::deque<std::string> spent_;
};

}  // namespace korvelle::upload
