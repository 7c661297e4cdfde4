/*
 * Signs desktop clients in and checks their bearer tokens. login() trades an email and password
 * for an access and refresh token pair, refresh() trades a refresh token for a new pair, and
 * authenticate() turns an access token into its account. Failures in these checks become 401
 * answers with a message for the case. login() and refresh() hold `mu` from the lookup until the
 * changed state is saved and the reply is made.
 */
#include "service_impl.h"
#include "crypto.h"

#include <string_view>

namespace devservice {

// Times are kept in milliseconds but sent in whole seconds, rounded down: 5999 becomes 5.
json Service::Impl::desktop_tokens(const Issued& t) {
  return {{"accessToken", t.access}, {"refreshToken", t.refresh}, {"expiresAt", t.expiresAtMs / 1000}};
}

// The account behind the request's bearer token. Caller holds `mu`.
Account& Service::Impl::authenticate(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.empty()) throw ApiError(401, "Missing bearer token.");
  // The scheme is matched with its capital B and one space, and a header that ends right after it
  // is refused too.
  if (!header.starts_with(kBearer) || header.size() == kBearer.size()) {
    throw ApiError(401, "Authorization must be a bearer token.");
  }
  auto check = check_access(std::string_view(header).substr(kBearer.size()));
  switch (check.problem) {
    case AccessCheck::None: return *check.account;
    case AccessCheck::Expired: throw ApiError(401, "Access token expired.");
    case AccessCheck::UnknownAccount: throw ApiError(401, "The account of this token no longer exists.");
    // Leaves the switch for the throw at the end, so the function cannot run off its end without
    // an account.
    case AccessCheck::Invalid: break;
  }
  throw ApiError(401, "Invalid access token.");
}

void Service::Impl::login(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto email = b.nonempty_text("email");
  auto password = b.text("password");
  std::lock_guard lock(mu);
  Account* account = state.find_account(email);
  // An unknown email and a wrong password give the same message, so the text does not tell whether
  // the account exists.
  if (!account || !crypto::verify_password(password, account->passwordHash)) {
    throw ApiError(401, "Invalid email or password.");
  }
  json answer = desktop_tokens(issue_session(*account));
  const json& profile = account->data["profile"];
  answer["user"] = {{"id", account->data.value("userId", "")}, {"email", account->email}};
  // Missing profile fields become empty strings, except the email, which falls back to the
  // account's own.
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
  RefreshProblem problem;
  auto issued = rotate_refresh(token, problem);
  // The problem is looked at before `issued`, so a refused token ends the request before an answer
  // is built.
  switch (problem) {
    case RefreshProblem::Unknown: throw ApiError(401, "Invalid refresh token.");
    case RefreshProblem::Used: throw ApiError(401, "Refresh token was already used.");
    case RefreshProblem::UnknownAccount: throw ApiError(401, "The account of this token no longer exists.");
    case RefreshProblem::None: break;
  }
  json answer = desktop_tokens(issued);
  save();
  ex.reply(200, answer);
}

}  // namespace devservice
