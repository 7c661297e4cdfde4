#include "service_impl.h"
#include "crypto.h"

#include <string_view>

namespace devservice {

json Service::Impl::issue_tokens(const std::string& email) {
  std::string access = crypto::new_token();
  std::string refresh = crypto::new_token();
  auto now = now_ms();
  auto expires = now + opt.tokenLifetimeSeconds * 1000;
  state.accessTokens[crypto::sha256_hex(access)] = AccessToken{email, expires};
  state.refreshTokens[crypto::sha256_hex(refresh)] = RefreshToken{email, now, std::nullopt};
  return {{"accessToken", access}, {"refreshToken", refresh}, {"expiresAt", expires / 1000}};
}

// The account behind the request's bearer token. Caller holds `mu`.
Account& Service::Impl::authenticate(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.empty()) throw ApiError(401, "Missing bearer token.");
  if (!header.starts_with(kBearer) || header.size() == kBearer.size()) {
    throw ApiError(401, "Authorization must be a bearer token.");
  }
  auto it = state.accessTokens.find(crypto::sha256_hex(header.substr(kBearer.size())));
  if (it == state.accessTokens.end()) throw ApiError(401, "Invalid access token.");
  if (it->second.expiresAtMs <= now_ms()) throw ApiError(401, "Access token expired.");
  Account* account = state.find_account(it->second.email);
  if (!account) throw ApiError(401, "The account of this token no longer exists.");
  return *account;
}

void Service::Impl::login(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto email = b.nonempty_text("email");
  auto password = b.text("password");
  std::lock_guard lock(mu);
  Account* account = state.find_account(email);
  if (!account || !crypto::verify_password(password, account->passwordHash)) {
    throw ApiError(401, "Invalid email or password.");
  }
  json answer = issue_tokens(account->email);
  const json& profile = account->data["profile"];
  answer["user"] = {{"id", account->data.value("userId", "")}, {"email", account->email}};
  answer["profile"] = {{"id", profile.value("id", "")},
                       {"email", profile.value("email", account->email)},
                       {"firstName", profile.value("firstName", "")},
                       {"lastName", profile.value("lastName", "")}};
  save();
  ex.reply(200, answer);
}

void Service::Impl::refresh(Exchange& ex) {
  auto body = ex.json_body();
  auto token = Body(body).nonempty_text("refreshToken");
  std::lock_guard lock(mu);
  auto it = state.refreshTokens.find(crypto::sha256_hex(token));
  if (it == state.refreshTokens.end()) throw ApiError(401, "Invalid refresh token.");
  auto now = now_ms();
  if (it->second.rotatedAtMs && now - *it->second.rotatedAtMs > opt.refreshReuseSeconds * 1000) {
    throw ApiError(401, "Refresh token was already used.");
  }
  if (!state.find_account(it->second.email)) throw ApiError(401, "The account of this token no longer exists.");
  if (!it->second.rotatedAtMs) it->second.rotatedAtMs = now;
  json answer = issue_tokens(it->second.email);
  save();
  ex.reply(200, answer);
}

}  // namespace devservice
