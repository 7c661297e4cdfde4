#include "session.h"

#include <algorithm>

namespace korvelle::upload {

namespace {
// Spent refresh tokens remembered; hand-overs lag by a refresh or two at most.
constexpr std::size_t kSpentKept = 16;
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

Result<Renewal> ApiSession::renew(const std::string& refused_access, const Exchange& exchange) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!value_) return fail(kSignedOutText);
    if (value_->access_token != refused_access) return Renewal{*value_, false};
    if (!refreshing_) break;
    changed_.wait(lock);  // another caller is exchanging this very token
  }
  refreshing_ = true;
  const SessionData from = *value_;
  lock.unlock();

  Result<SessionData> fresh = fail(kSessionExpiredText);
  try {
    fresh = exchange(from);
  } catch (const std::exception& e) {
    fresh = fail(std::string("Token refresh failed: ") + e.what());
  }

  lock.lock();
  struct Done {
    ApiSession& s;
    ~Done() {
      s.refreshing_ = false;
      s.changed_.notify_all();
    }
  } done{*this};
  if (fresh) {
    spent_.push_back(from.refresh_token);
    if (spent_.size() > kSpentKept) spent_.pop_front();
    if (value_ == from) {
      value_ = *fresh;
      return Renewal{*fresh, true};
    }
    // Signed out, or the page handed over another pair meanwhile: that one counts.
    if (!value_) return fail(kSignedOutText);
    return Renewal{*value_, false};
  }
  // Refused: the page may have refreshed with the same token a moment earlier and be
  // about to hand its pair over. Other callers keep waiting meanwhile.
  if (fresh.error() == kSessionExpiredText)
    changed_.wait_for(lock, handover_wait_, [&] { return value_ != std::optional<SessionData>(from); });
  if (!value_) return fail(kSignedOutText);
  if (*value_ != from) return Renewal{*value_, false};
  return fail(fresh.error());
}

}  // namespace korvelle::upload
