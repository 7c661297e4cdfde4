// The sign-in back end's auth endpoints under /auth/v1, as its browser
// client calls them: Google sign-in through a local consent page, in the
// implicit flow (the session comes back in the address fragment) or the code
// flow with PKCE (a one-time auth code comes back in the query and is
// exchanged with the verifier at /token?grant_type=pkce), the user, the
// refresh-token grant and sign-out.

#include "service_impl.h"
#include "crypto.h"
#include "jwt.h"

#include <algorithm>

#include <regex>
#include <string_view>

namespace devservice {
namespace {

constexpr std::int64_t kConsentLifetimeMs = 10 * 60 * 1000;
constexpr std::size_t kMaxConsentRequests = 1000;
constexpr std::int64_t kAuthCodeLifetimeMs = 5 * 60 * 1000;
constexpr std::uint64_t kMaxFormBytes = 8192;

// Works through the input once, so the ampersands it writes are not escaped again. Both kinds of
// quote are covered because the results also go into quoted attributes.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Encodes byte by byte, so a UTF-8 character outside ASCII becomes several escapes (é gives
// %C3%A9), and a space gives %20, not a plus sign.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// application/x-www-form-urlencoded fields; a malformed escape reads as none.
std::map<std::string, std::string> parse_form(std::string_view body) {
  auto decode = [](std::string_view s) -> std::optional<std::string> {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%') {
        // Both digits must lie inside the text, so "%4" at the end is malformed. Checking them
        // first also keeps std::stoi from throwing on other characters.
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          return std::nullopt;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    auto pair = body.substr(0, amp);
    // After the last pair the body must be set empty by hand: npos + 1 wraps round to 0, and the
    // loop would read the same text for ever.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A malformed pair is dropped alone and the rest still count; of a repeated key the last value
    // stays.
    if (key && value) fields[*key] = *value;
  }
  return fields;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII text are negative and would count as below 0x20
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The code-flow parameters of an authorize request: both absent (implicit flow),
// or a method ("s256" or "plain", any letter case) and a challenge of 43 to 128
// unreserved characters.
std::pair<std::string, std::string> pkce_params(const httplib::Request& req) {
  std::string challenge = req.get_param_value("code_challenge");
  std::string method = req.get_param_value("code_challenge_method");
  // An empty challenge is how auth_consent later recognises the implicit flow. A parameter that is
  // present but empty reads as absent.
  if (challenge.empty() && method.empty()) return {};
  if (challenge.empty() || method.empty()) {
    throw auth_error(400, "validation_failed", "PKCE flow requires code_challenge_method and code_challenge");
  }
  // The lower-case form is what gets stored, so verifier_matches can compare with "plain" exactly.
  for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (method != "s256" && method != "plain") {
    throw auth_error(400, "validation_failed", "code challenge method not supported");
  }
  static const std::regex challenge_re(R"(^[A-Za-z0-9._~\-]{43,128}$)");
  if (!std::regex_match(challenge, challenge_re)) {
    throw auth_error(400, "validation_failed", "code challenge has to be between 43 and 128 unreserved characters");
  }
  return {challenge, method};
}

// True when `verifier` answers the stored challenge: for "s256" the unpadded
// base64url of its SHA-256, for "plain" the verifier itself.
bool verifier_matches(const std::string& verifier, const std::string& challenge, const std::string& method) {
  if (method == "plain") return verifier == challenge;
  const std::string hex = crypto::sha256_hex(verifier);
  std::string digest;
  // Turns the hex back into the 32 raw bytes, since the challenge encodes the digest itself and
  // not its hex text. 32 bytes make 44 base64 characters with one of padding, so 43 remain, the
  // shortest challenge pkce_params accepts.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::string encoded = jwt::base64url_encode(digest);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded == challenge;
}

// Only cuts the token out; check_access judges it afterwards. The scheme is matched with its exact
// letter case and one space, and an empty token is refused.
std::string bearer_of(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!header.starts_with(kBearer) || header.size() == kBearer.size()) {
    throw auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
  }
  return header.substr(kBearer.size());
}

}  // namespace

// Compares whole strings, so an address that differs from a configured one by a trailing slash or
// a query is refused.
bool Service::Impl::redirect_allowed(const std::string& url) const {
  return std::find(opt.redirectUrls.begin(), opt.redirectUrls.end(), url) != opt.redirectUrls.end();
}

void Service::Impl::require_api_key(Exchange& ex) {
  std::string key = ex.req.get_header_value("apikey");
  if (key.empty() && ex.req.has_param("apikey")) key = ex.req.get_param_value("apikey");
  if (key.empty()) {
    ApiError e(401, "No API key found in request");
    e.body = {{"message", "No API key found in request"}, {"hint", "No `apikey` request header or url param was found."}};
    throw e;
  }
  if (!valid_api_key(key)) {
    ApiError e(401, "Invalid API key");
    e.body = {{"message", "Invalid API key"}, {"hint", "Double check your Supabase `anon` or `service_role` API key."}};
    throw e;
  }
}

// Shared by the code exchange and the refresh grant. expires_at is in whole seconds, rounded down:
// 1700000000999 ms gives 1700000000.
json Service::Impl::backend_session(const Issued& t, const Account& account) {
  return {{"access_token", t.access},
          {"token_type", "bearer"},
          {"expires_in", opt.tokenLifetimeSeconds},
          {"expires_at", t.expiresAtMs / 1000},
          {"refresh_token", t.refresh},
          {"user", user_json(account)}};
}

// Shows the account chooser and leaves a ConsentRequest under a random id, which auth_consent
// picks up from the submitted form. The request's parameters are checked before the entry is made,
// so a refused request takes up no place.
void Service::Impl::auth_authorize(Exchange& ex) {
  std::string provider = ex.req.get_param_value("provider");
  if (provider != "google") {
    throw auth_error(400, "validation_failed", "Unsupported provider: provider is not enabled");
  }
  auto [challenge, method] = pkce_params(ex.req);
  std::string redirect_to = ex.req.get_param_value("redirect_to");
  if (redirect_to.empty()) throw auth_error(400, "validation_failed", "Missing redirect_to");
  // The address ends up in a Location header in auth_consent, where a line break would end the
  // header early.
  if (has_control_character(redirect_to)) {
    throw auth_error(400, "validation_failed", "redirect_to holds a control character");
  }
  if (!redirect_allowed(redirect_to)) {
    throw auth_error(400, "validation_failed", "redirect_to is not an allowed address: " + redirect_to);
  }
  std::lock_guard lock(mu);
  auto now = now_ms();
  // Sweeping first means that only live requests count towards the limit.
  std::erase_if(consentRequests, [&](const auto& kv) { return kv.second.expiresAtMs <= now; });
  if (consentRequests.size() >= kMaxConsentRequests) {
    throw auth_error(429, "over_request_rate_limit", "Too many sign-in requests are waiting; try again later");
  }
  std::string id = crypto::random_hex(16);
  consentRequests[id] = ConsentRequest{redirect_to, now + kConsentLifetimeMs, challenge, method};

  std::string items;
  for (const auto& a : state.accounts) {
    // Falls back to an empty object because value() throws on anything else; the name is then a
    // single space, and the button still shows the email.
    const json& profile = a.data.contains("profile") && a.data["profile"].is_object() ? a.data["profile"] : json::object();
    std::string name = profile.value("firstName", "") + " " + profile.value("lastName", "");
    items += "<li><form method=\"post\" action=\"/auth/v1/authorize/consent\">"
             "<input type=\"hidden\" name=\"request\" value=\"" + id + "\">"
             "<input type=\"hidden\" name=\"email\" value=\"" + html_escape(a.email) + "\">"
             "<button type=\"submit\"><strong>" + html_escape(name) + "</strong><span>" + html_escape(a.email) +
             "</span></button></form></li>\n";
  }
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Choose an account</title>"
      "<style>body{font-family:sans-serif;max-width:28rem;margin:3rem auto;color:#202124}"
      "ul{list-style:none;padding:0}button{display:flex;flex-direction:column;width:100%;text-align:left;"
      "padding:.8rem;margin:.3rem 0;border:1px solid #dadce0;border-radius:8px;background:#fff;cursor:pointer}"
      "span{color:#5f6368;font-size:.9rem}</style></head><body>\n"
      "<h1>Choose an account</h1><p>to continue to Korvelle (local sign-in stand-in)</p>\n<ul>\n" +
      items +
      "</ul>\n<form method=\"post\" action=\"/auth/v1/authorize/consent\">"
      "<input type=\"hidden\" name=\"request\" value=\"" + id + "\">"
      "<input type=\"hidden\" name=\"cancel\" value=\"1\"><button type=\"submit\">Cancel</button></form>\n"
      "</body></html>\n";
  ex.res.status = 200;
  ex.res.set_header("Cache-Control", "no-store");
  ex.res.set_header("X-Frame-Options", "DENY");
  // Blocks scripts and outside resources while the inline style still applies. The forms still
  // work, since default-src does not govern where a form may be sent.
  ex.res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  ex.res.set_content(page, "text/html; charset=utf-8");
}

void Service::Impl::auth_consent(Exchange& ex) {
  std::string text;
  // The body is read before mu is taken, so a slow client does not hold up other requests.
  ex.read_body([&](const char* d, std::size_t n) { text.append(d, n); }, kMaxFormBytes);
  if (ex.overLimit) throw ApiError(413, "Request body is larger than " + std::to_string(kMaxFormBytes) + " bytes");
  auto form = parse_form(text);
  // Has to come before the lookups below, because form["request"] and form["email"] add an empty
  // entry when the field is missing.
  for (const auto& [key, value] : form) ex.bodyKeys.push_back(key);
  std::lock_guard lock(mu);
  auto it = consentRequests.find(form["request"]);
  // Expiry is tested here too, because the sweep in auth_authorize runs only when a new sign-in
  // starts.
  if (it == consentRequests.end() || it->second.expiresAtMs <= now_ms()) {
    if (it != consentRequests.end()) consentRequests.erase(it);
    throw auth_error(400, "flow_state_expired", "This sign-in request has expired or was already used. Start again from the app.");
  }
  // Copied, because each branch erases the entry before the answer is put together.
  const ConsentRequest request = it->second;
  std::string target = request.redirectTo;
  // A fragment of the target's own would swallow a query added after it, and would clash with the
  // implicit flow's.
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  // The code flow answers in the query, the implicit flow in the fragment.
  const bool code_flow = !request.codeChallenge.empty();
  std::string answer;
  if (form.contains("cancel")) {
    consentRequests.erase(it);
    answer = "error=access_denied&error_code=access_denied&error_description=" +
             url_encode("The user cancelled Google sign-in");
  } else {
    // The lookup comes before the erase: an unknown email leaves the request waiting, so the user
    // can choose again, while a known one uses it up.
    Account* account = state.find_account(form["email"]);
    if (!account) throw auth_error(400, "user_not_found", "Unknown account");
    consentRequests.erase(it);
    if (code_flow) {
      auto now = now_ms();
      std::erase_if(flowStates, [&](const auto& kv) { return kv.second.expiresAtMs <= now; });
      if (flowStates.size() >= kMaxConsentRequests) {
        throw auth_error(429, "over_request_rate_limit", "Too many sign-ins are waiting for their code exchange; try again later");
      }
      std::string code = crypto::random_hex(16);
      // Ties the code to the account and the challenge. No session has been issued yet, so this
      // branch calls no save(); exchange_auth_code does both.
      flowStates[code] = FlowState{account->email, request.codeChallenge, request.codeChallengeMethod, now + kAuthCodeLifetimeMs};
      answer = "code=" + code;
    } else {
      auto issued = issue_session(*account);
      save();
      answer = "access_token=" + issued.access + "&expires_at=" + std::to_string(issued.expiresAtMs / 1000) +
               "&expires_in=" + std::to_string(opt.tokenLifetimeSeconds) + "&refresh_token=" + issued.refresh +
               "&token_type=bearer";
    }
  }
  ex.res.set_header("Cache-Control", "no-store");
  if (code_flow) {
    // 303 makes the browser follow with a GET although it sent a POST. A target that already has a
    // query gets "&code=", any other "?code=".
    ex.res.set_redirect(target + (target.find('?') == std::string::npos ? "?" : "&") + answer, 303);
  } else {
    // The browser keeps the fragment to itself, so the tokens are not sent to the server that
    // holds the target page.
    ex.res.set_redirect(target + "#" + answer, 303);
  }
}

void Service::Impl::auth_user(Exchange& ex) {
  require_api_key(ex);
  auto token = bearer_of(ex.req);
  std::lock_guard lock(mu);
  auto check = check_access(token);
  // These two problems get answers of their own; whatever remains shares the last one.
  // check.account is used only after all three tests have passed.
  if (check.problem == AccessCheck::Expired) throw auth_error(403, "bad_jwt", "invalid JWT: token is expired");
  if (check.problem == AccessCheck::UnknownAccount) throw auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
  if (check.problem != AccessCheck::None) throw auth_error(403, "bad_jwt", "invalid JWT: unable to parse or verify signature");
  ex.reply(200, user_json(*check.account));
}

void Service::Impl::auth_token(Exchange& ex) {
  require_api_key(ex);
  std::string grant = ex.req.get_param_value("grant_type");
  if (grant == "pkce") {
    // exchange_auth_code locks mu itself, so it is called before this method takes the lock.
    exchange_auth_code(ex);
    return;
  }
  if (grant != "refresh_token") {
    ex.drain();
    throw auth_error(400, "validation_failed", "Unsupported grant_type: " + grant);
  }
  auto body = ex.json_body();
  if (!body.contains("refresh_token") || !body["refresh_token"].is_string() || body["refresh_token"].get<std::string>().empty()) {
    throw auth_error(400, "validation_failed", "Missing refresh_token");
  }
  std::lock_guard lock(mu);
  RefreshProblem problem;
  auto issued = rotate_refresh(body["refresh_token"].get<std::string>(), problem);
  // Every problem but None throws, so save() and the use of issued below are reached only after a
  // successful rotation.
  switch (problem) {
    case RefreshProblem::Unknown:
    case RefreshProblem::UnknownAccount:
      throw auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    case RefreshProblem::Used:
      throw auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    case RefreshProblem::None: break;
  }
  save();
  // The rotation does not hand back the account, so it is found through the record of the new
  // access token, which is keyed by the token's SHA-256 in hex.
  ex.reply(200, backend_session(issued, *state.find_account(state.accessTokens.at(crypto::sha256_hex(issued.access)).email)));
}

// The code flow's exchange: the auth code from the redirect and the verifier whose
// challenge the authorize request carried. A code is taken once, whatever the
// verifier, and lives five minutes.
void Service::Impl::exchange_auth_code(Exchange& ex) {
  auto body = ex.json_body();
  // A missing field and one that is not a string both read as empty, so the one check below covers
  // them.
  auto text = [&](const char* key) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
  };
  const std::string code = text("auth_code");
  const std::string verifier = text("code_verifier");
  if (code.empty() || verifier.empty()) {
    throw auth_error(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
  }
  std::lock_guard lock(mu);
  auto it = flowStates.find(code);
  if (it == flowStates.end() || it->second.expiresAtMs <= now_ms()) {
    if (it != flowStates.end()) flowStates.erase(it);
    throw auth_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
  }
  // Copied because the erase destroys the entry. Erasing before the verifier is compared means
  // that a wrong verifier uses up the code.
  const FlowState flow = it->second;
  flowStates.erase(it);
  if (!verifier_matches(verifier, flow.codeChallenge, flow.codeChallengeMethod)) {
    throw auth_error(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
  }
  Account* account = state.find_account(flow.email);
  if (!account) throw auth_error(404, "user_not_found", "User not found");
  auto issued = issue_session(*account);
  save();
  ex.reply(200, backend_session(issued, *account));
}

void Service::Impl::auth_logout(Exchange& ex) {
  require_api_key(ex);
  // An absent scope means global; one that is present but empty is refused below.
  std::string scope = ex.req.has_param("scope") ? ex.req.get_param_value("scope") : "global";
  if (scope != "global" && scope != "local" && scope != "others") {
    throw auth_error(400, "validation_failed", "Unsupported scope: " + scope);
  }
  auto token = bearer_of(ex.req);
  std::lock_guard lock(mu);
  auto check = check_access(token);
  // Unlike auth_user, gives one answer for every problem, an expired token included.
  if (check.problem != AccessCheck::None) throw auth_error(403, "bad_jwt", "invalid JWT: unable to parse or verify signature");
  end_sessions(check.account->email, check.sessionId, scope);
  save();
  ex.res.status = 204;
}

}  // namespace devservice
