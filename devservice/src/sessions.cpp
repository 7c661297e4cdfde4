// Sign-in sessions shared by the desktop endpoints and the back end: access
// tokens are HS256 JWTs (the back end's client decodes them), refresh tokens
// are opaque; both are stored only as their SHA-256.

#include "service_impl.h"
#include "crypto.h"
#include "jwt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace devservice {
namespace {

constexpr std::size_t kMinSecretBytes = 32;

// Trailing line breaks are stripped before the length is checked, so a hand-edited file works: 32
// characters plus a newline pass, 31 plus a newline throw. Other whitespace counts as part of the
// secret.
std::string read_secret(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the token secret file " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  std::string secret = text.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.size() < kMinSecretBytes) {
    throw std::runtime_error("the token secret in " + path.string() + " must be at least " +
                             std::to_string(kMinSecretBytes) + " bytes long");
  }
  return secret;
}

}  // namespace

std::string load_jwt_secret(const Options& options) {
  if (options.jwtSecretFile) return read_secret(*options.jwtSecretFile);
  DataDir dir{options.dataDir};
  dir.create();
  auto path = dir.root / "jwt-secret";
  // O_EXCL makes creation fail with EEXIST when a secret is already there, so a restart reuses it
  // and earlier signatures stay valid. Mode 0600 applies from the moment the file exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string secret = crypto::random_hex(32);
    bool ok = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    // fsync comes first in the expression so that it runs even after a short write; either failure
    // leaves ok false.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) {
      // A partial file left behind would be taken for the existing secret at the next start.
      std::filesystem::remove(path);
      throw std::runtime_error("cannot write the token secret file " + path.string());
    }
  } else if (errno != EEXIST) {
    throw std::runtime_error("cannot create the token secret file " + path.string());
  }
  return read_secret(path);
}

// Signed with the same secret as access tokens, so replacing the secret changes this key too. The
// role claim is what tells the two apart in valid_api_key.
std::string anon_key(const std::string& secret) {
  // Fixed times keep the key the same for a given secret, so a page built
  // once keeps working across restarts.
  return jwt::sign({{"iss", "korvelle-devservice"}, {"role", "anon"}, {"iat", 1735689600}, {"exp", 2051222400}},
                   secret);
}

json Service::Impl::user_json(const Account& a) {
  const json& profile = a.data.contains("profile") && a.data["profile"].is_object() ? a.data["profile"] : json::object();
  std::string name = profile.value("firstName", "");
  std::string last = profile.value("lastName", "");
  // The space is added only between two names: "Ada" and "Quill" give "Ada Quill", a last name
  // alone gives "Quill".
  if (!last.empty()) name += (name.empty() ? "" : " ") + last;
  const char* created = "2025-01-01T00:00:00Z";
  return {{"id", a.data.value("userId", "")},
          {"aud", "authenticated"},
          {"role", "authenticated"},
          {"email", a.email},
          {"email_confirmed_at", created},
          {"phone", ""},
          {"confirmed_at", created},
          {"last_sign_in_at", created},
          {"app_metadata", {{"provider", "google"}, {"providers", {"google"}}}},
          {"user_metadata", {{"email", a.email}, {"full_name", name}, {"profile_id", profile.value("id", "")}}},
          {"identities", json::array()},
          {"created_at", created},
          {"updated_at", created},
          {"is_anonymous", false}};
}

// An empty session_id starts a new session; rotate_refresh passes the old id to stay in the same
// one. Only the in-memory state changes here, and the plain tokens exist only in the returned
// value.
Service::Impl::Issued Service::Impl::issue_session(const Account& account, std::string session_id) {
  if (session_id.empty()) session_id = crypto::random_hex(16);
  auto now = now_ms();
  Issued out;
  out.sessionId = session_id;
  // Kept in milliseconds, while the exp claim is cut to whole seconds: with a lifetime of 60, now
  // = 1000900 gives 1060900 here and exp 1060. check_access compares the stored value.
  out.expiresAtMs = now + opt.tokenLifetimeSeconds * 1000;
  out.access = jwt::sign({{"aud", "authenticated"},
                          {"iss", "http://127.0.0.1:" + std::to_string(port) + "/auth/v1"},
                          {"sub", account.data.value("userId", "")},
                          {"email", account.email},
                          {"role", "authenticated"},
                          {"iat", now / 1000},
                          {"exp", out.expiresAtMs / 1000},
                          {"session_id", session_id},
                          {"is_anonymous", false},
                          {"app_metadata", {{"provider", "google"}, {"providers", {"google"}}}},
                          // Tokens issued in the same second still differ.
                          {"jti", crypto::random_hex(8)}},
                         jwtSecret);
  out.refresh = crypto::new_token();
  state.accessTokens[crypto::sha256_hex(out.access)] = AccessToken{account.email, out.expiresAtMs, session_id};
  state.refreshTokens[crypto::sha256_hex(out.refresh)] = RefreshToken{account.email, now, std::nullopt, session_id};
  return out;
}

// A token needs both a good signature and a stored entry, so end_sessions cuts it off at once
// although its signature still verifies. When the account is gone, sessionId and expiresAtMs are
// still filled in.
Service::Impl::AccessCheck Service::Impl::check_access(std::string_view token) {
  AccessCheck check;
  auto payload = jwt::verify(token, jwtSecret);
  auto it = payload ? state.accessTokens.find(crypto::sha256_hex(token)) : state.accessTokens.end();
  if (it == state.accessTokens.end()) {
    check.problem = AccessCheck::Invalid;
    return check;
  }
  // With <= a token is already expired in its last millisecond, so a lifetime of zero never yields
  // a usable one.
  if (it->second.expiresAtMs <= now_ms()) {
    check.problem = AccessCheck::Expired;
    return check;
  }
  check.account = state.find_account(it->second.email);
  check.problem = check.account ? AccessCheck::None : AccessCheck::UnknownAccount;
  check.sessionId = it->second.sessionId;
  check.expiresAtMs = it->second.expiresAtMs;
  return check;
}

// An exchanged token keeps its entry, which lets a late reuse be told apart as Used instead of
// Unknown. On any problem the returned Issued is empty, so callers must look at problem first.
Service::Impl::Issued Service::Impl::rotate_refresh(std::string_view token, RefreshProblem& problem) {
  auto it = state.refreshTokens.find(crypto::sha256_hex(token));
  if (it == state.refreshTokens.end()) {
    problem = RefreshProblem::Unknown;
    return {};
  }
  auto now = now_ms();
  // With a grace of 600 seconds, a second use 600000 ms after the first exchange still passes and
  // one at 600001 ms is refused.
  if (it->second.rotatedAtMs && now - *it->second.rotatedAtMs > opt.refreshReuseSeconds * 1000) {
    problem = RefreshProblem::Used;
    return {};
  }
  Account* account = state.find_account(it->second.email);
  if (!account) {
    problem = RefreshProblem::UnknownAccount;
    return {};
  }
  // Only the first exchange sets the time; otherwise each reuse would extend the grace.
  if (!it->second.rotatedAtMs) it->second.rotatedAtMs = now;
  problem = RefreshProblem::None;
  return issue_session(*account, it->second.sessionId);
}

// Scope "local" ends the given session, "others" all but that one, and any other text every
// session of the address. The result counts removed access tokens, not sessions.
int Service::Impl::end_sessions(const std::string& email, const std::string& session_id, const std::string& scope) {
  auto ended = [&](const std::string& owner, const std::string& id) {
    if (owner != email) return false;
    if (scope == "local") return id == session_id;
    if (scope == "others") return id != session_id;
    return true;
  };
  int n = 0;
  // ++n is never zero here, so it counts the match without changing the predicate's answer.
  std::erase_if(state.accessTokens, [&](const auto& kv) { return ended(kv.second.email, kv.second.sessionId) && ++n; });
  std::erase_if(state.refreshTokens, [&](const auto& kv) { return ended(kv.second.email, kv.second.sessionId); });
  return n;
}

// Access tokens verify under the same secret but carry the role "authenticated", so they are
// refused as API keys.
bool Service::Impl::valid_api_key(std::string_view key) {
  auto payload = jwt::verify(key, jwtSecret);
  return payload && payload->contains("role") && (*payload)["role"] == "anon";
}

}  // namespace devservice
