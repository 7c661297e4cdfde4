// Random faults for soak runs: a share of the requests fails with a 5xx, a share of the
// requests with a body is cut off part-way, and every so often all upload addresses and
// access tokens expire at once. Set with POST /__control/chaos, read with GET.
#include "service_impl.h"

namespace devservice {

void Service::Impl::set_chaos(Exchange& ex) {
  auto body = ex.json_body();
  auto rate = [&](const char* key) {
    if (!body.contains(key)) return 0.0;
    const auto& v = body[key];
    if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > 1)
      throw ApiError(400, std::string("Field `") + key + "` must be a number from 0 to 1");
    return v.get<double>();
  };
  Body b(body);
  Chaos next;
  next.failRate = rate("failRate");
  next.cutRate = rate("cutRate");
  if (next.failRate + next.cutRate > 1) throw ApiError(400, "`failRate` and `cutRate` together must be at most 1");
  next.expireEveryMs = b.has("expireEveryMs") ? static_cast<std::int64_t>(b.count("expireEveryMs")) : 0;
  if (next.expireEveryMs != 0 && next.expireEveryMs < 100) throw ApiError(400, "Field `expireEveryMs` must be 0 or at least 100");
  next.rng.seed(b.has("seed") ? b.count("seed") : 1);
  std::lock_guard lock(mu);
  next.nextExpiryMs = now_ms() + next.expireEveryMs;
  chaos = std::move(next);
  ex.reply(200, chaos.describe());
}

void Service::Impl::get_chaos(Exchange& ex) {
  std::lock_guard lock(mu);
  ex.reply(200, chaos.describe());
}

void Service::Impl::chaos_expire(std::int64_t now) {
  if (chaos.expireEveryMs <= 0 || now < chaos.nextExpiryMs) return;
  chaos.nextExpiryMs = now + chaos.expireEveryMs;
  ++chaos.expiries;
  for (auto& s : state.uploadSessions)
    if (!s.driveFileId && s.expiresAtMs > now) s.expiresAtMs = now;
  for (auto& [hash, t] : state.accessTokens)
    if (t.expiresAtMs > now) t.expiresAtMs = now;
  save();
}

std::optional<Fault> Service::Impl::chaos_fault(std::uint64_t body_length) {
  chaos_expire(now_ms());
  if (chaos.failRate <= 0 && chaos.cutRate <= 0) return std::nullopt;
  const double draw = std::uniform_real_distribution<double>(0, 1)(chaos.rng);
  Fault f;
  f.path = "chaos";
  if (draw < chaos.failRate) {
    static constexpr int kStatuses[] = {500, 502, 503};
    f.kind = "fail";
    f.status = kStatuses[std::uniform_int_distribution<int>(0, 2)(chaos.rng)];
    f.body = json{{"error", "Injected failure"}};
    ++chaos.failed;
    return f;
  }
  if (draw < chaos.failRate + chaos.cutRate && body_length > 0) {
    // Somewhere inside the body, so part of it has arrived when the connection goes.
    f.kind = "cut";
    f.afterBytes = std::uniform_int_distribution<std::uint64_t>(0, body_length - 1)(chaos.rng);
    ++chaos.cut;
    return f;
  }
  return std::nullopt;
}

}  // namespace devservice
