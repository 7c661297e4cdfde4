#include "session.h"

#include <algorithm>

namespace korvelle::upload {

namespace {
// Spent refresh tokens remembered; hand-overs lag by a refresh or two at most.
constexpr std::size_t kSpentKept = 16;

// Runs `f` when it goes out of scope, however the scope is left.
template <typename F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;
}  // namespace

bool ApiSession::spent(const std::string& refresh_token) const {
  return std::find(spent_.begin(), spent_.end(), refresh_token) != spent_.end();
}

void ApiSession::set(SessionData session) {
  {
    std::lock_guard lock(mutex_);
    if (value_ && value_->api_base == session.api_base && spent(session.refresh_token)) return;
    value_ = std::move(session);
  }
  changed_.notify_all();
}

void ApiSession::clear() {
  {
    std::lock_guard lock(mutex_);
    value_.reset();
  }
  changed_.notify_all();
}

std::optional<SessionData> ApiSession::replacement_for(const SessionData& pair) const {
  std::lock_guard lock(mutex_);
  if (!spent(pair.refresh_token) || !value_ || !same_account(*value_, pair) || spent(value_->refresh_token))
    return std::nullopt;
  return value_;
}

std::optional<SessionData> ApiSession::newer_than(const SessionData& of) const {
  auto newer = [&](const std::optional<SessionData>& s) {
    return s && same_account(*s, of) && s->refresh_token != of.refresh_token && !spent(s->refresh_token);
  };
  if (newer(value_)) return value_;
  if (store_.load) {
    try {
      if (auto stored = store_.load(); newer(stored)) return stored;
    } catch (...) {
      // An unreadable settings file holds nothing newer.
    }
  }
  return std::nullopt;
}

void ApiSession::end_turn() {
  refreshing_ = false;
  changed_.notify_all();
}

Result<SessionData> ApiSession::exchange_unlocked(std::unique_lock<std::mutex>& lock, const SessionData& from,
                                                  const Exchange& exchange) {
  lock.unlock();
  Result<SessionData> fresh = fail(kSessionExpiredText);
  try {
    fresh = exchange(from);
  } catch (const std::exception& e) {
    fresh = fail(std::string("Token refresh failed: ") + e.what());
  }
  // On disk before anyone hears of it: a page that loads now, or a start after a
  // crash, finds the new pair, never the spent one.
  if (fresh && store_.save_refreshed) {
    try {
      store_.save_refreshed(from, *fresh);
    } catch (...) {
      // The pair is still handed on; the page saves what it is given.
    }
  }
  lock.lock();
  if (fresh) {
    spent_.push_back(from.refresh_token);
    if (spent_.size() > kSpentKept) spent_.pop_front();
  }
  return fresh;
}

Result<Renewal> ApiSession::renew(const SessionData& refused, const Exchange& exchange) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!value_ || !same_account(*value_, refused)) return fail(kSignedOutText);
    if (value_->access_token != refused.access_token) return Renewal{*value_, false};
    if (!refreshing_) break;
    changed_.wait(lock);  // another caller is exchanging this very token
  }
  refreshing_ = true;
  const SessionData from = *value_;
  OnExit done{[this] { end_turn(); }};
  auto fresh = exchange_unlocked(lock, from, exchange);
  if (fresh) {
    if (value_ == from) {
      value_ = *fresh;
      return Renewal{*fresh, true};
    }
    // Signed out, or the page handed over another pair meanwhile: that one counts.
    if (!value_ || !same_account(*value_, from)) return fail(kSignedOutText);
    return Renewal{*value_, false};
  }
  if (!value_ || !same_account(*value_, from)) return fail(kSignedOutText);
  if (*value_ != from) return Renewal{*value_, false};
  // Refused: a newer pair may be in the settings file (written by an earlier run, or
  // by the page before it handed the pair over).
  if (auto newer = newer_than(from)) {
    value_ = *newer;
    return Renewal{*newer, false};
  }
  return fail(fresh.error());
}

Result<SessionData> ApiSession::refresh_for(const SessionData& held, const Exchange& exchange) {
  std::unique_lock lock(mutex_);
  while (refreshing_) changed_.wait(lock);  // one exchange at a time, whoever runs it
  if (spent(held.refresh_token)) {
    // Exchanged here already (the upload worker was first): the page takes the newer
    // pair; the spent token is never sent again.
    if (auto newer = newer_than(held)) return *newer;
    return fail(kSessionExpiredText);
  }
  refreshing_ = true;
  OnExit done{[this] { end_turn(); }};
  auto fresh = exchange_unlocked(lock, held, exchange);
  if (fresh) {
    if (value_ && same_account(*value_, held)) value_ = *fresh;
    return fresh;
  }
  if (auto newer = newer_than(held)) return *newer;
  return fail(fresh.error());
}

}  // namespace korvelle::upload
