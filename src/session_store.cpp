/*
 * Keeps the sign-in session, the service address and the upload preference as separate files in a
 * folder the caller passes. Nothing is cached, so each load reads the disk again. Loads turn
 * absent or malformed content into an empty or default result, while saves and removals hand back
 * an error text. Session JSON passes through to_json and from_json, whose key names must stay in
 * step.
 */
#include "session_store.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "json_util.h"

namespace korvelle {

using nlohmann::ordered_json;
using jsonx::JsonError;

namespace {

// The session file and the base address sit next to tokens: owner-only.
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kPlainMode = 0644;

// Returns nullptr only for a missing key; a key holding null yields a pointer to that null. The
// pointer refers into `obj` and must not outlive it.
const ordered_json* field(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An empty string passes, which account() relies on when it falls back from the user id to the
// e-mail.
std::string required_string(const ordered_json& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v) throw JsonError(std::string("missing field `") + key + "`");
  if (!v->is_string()) throw JsonError(std::string("invalid type: ") + jsonx::type_name(*v) + ", expected a string");
  return v->get<std::string>();
}

// A missing key and an explicit null both read as nothing, but a wrong type still throws and so
// rejects the whole session.
std::optional<std::string> optional_string(const ordered_json& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw JsonError(std::string("invalid type: ") + jsonx::type_name(*v) + ", expected a string");
  return v->get<std::string>();
}

ordered_json or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

std::string trim(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(ws);
  // All-blank text must leave here, before npos enters the length below. For " a b " begin is 1
  // and end is 3, giving three characters, "a b".
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

ordered_json StoredSession::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // file.
  ordered_json j = ordered_json::object();
  j["accessToken"] = access_token;
  j["refreshToken"] = refresh_token;
  j["expiresAt"] = expires_at ? ordered_json(*expires_at) : ordered_json(nullptr);
  j["email"] = email;
  j["userId"] = user_id;
  j["profileId"] = or_null(profile_id);
  j["firstName"] = or_null(first_name);
  j["lastName"] = or_null(last_name);
  return j;
}

StoredSession StoredSession::from_json(const ordered_json& value) {
  if (!value.is_object()) throw JsonError("invalid type: " + jsonx::type_name(value) + ", expected struct StoredSession");
  StoredSession s;
  s.access_token = required_string(value, "accessToken");
  s.refresh_token = required_string(value, "refreshToken");
  if (const auto* v = field(value, "expiresAt"); v && !v->is_null()) {
    // is_number_integer() also holds for unsigned values, so one above INT64_MAX, such as
    // 9223372036854775808, is refused here instead of wrapping negative. Fractional numbers are
    // refused too.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
      s.expires_at = v->get<std::int64_t>();
    } else {
      throw JsonError("invalid type: " + jsonx::type_name(*v) + ", expected i64");
    }
  }
  s.email = required_string(value, "email");
  s.user_id = required_string(value, "userId");
  s.profile_id = optional_string(value, "profileId");
  s.first_name = optional_string(value, "firstName");
  s.last_name = optional_string(value, "lastName");
  return s;
}

void StoredSession::take_tokens(std::string access, std::string refresh) {
  // Must come before `access` is moved from. A token with no readable expiry clears the old one.
  expires_at = access_token_expiry(access);
  access_token = std::move(access);
  refresh_token = std::move(refresh);
}

namespace session_store {

std::optional<StoredSession> load_session(const std::filesystem::path& folder) {
  auto text = read_file(folder / kSessionFile);
  if (!text) return std::nullopt;
  try {
    return StoredSession::from_json(jsonx::parse_strict(*text));
  } catch (const JsonError&) {
    // Callers cannot tell a malformed session from a missing one; both mean signed out.
    return std::nullopt;
  }
}

MaybeError save_session(const std::filesystem::path& folder, const StoredSession& session) {
  return write_file_atomic(folder / kSessionFile, session.to_json().dump(), kSecretMode);
}

Result<bool> replace_refreshed_tokens(const std::filesystem::path& folder, const std::string& account,
                                      const std::string& spent_refresh, const std::string& access_token,
                                      const std::string& refresh_token) {
  auto stored = load_session(folder);
  // The file is read afresh and compared, so a refresh that finishes after another sign-in, or
  // after the pair was already replaced, leaves the newer session alone. That case answers false;
  // an error text means the write itself failed.
  if (!stored || stored->account() != account || stored->refresh_token != spent_refresh) return false;
  stored->take_tokens(access_token, refresh_token);
  if (auto err = save_session(folder, *stored)) return fail(*err);
  return true;
}

MaybeError save_api_base(const std::filesystem::path& folder, const std::string& api_base) {
  return write_file_atomic(folder / kApiBaseFile, trim(api_base), kSecretMode);
}

std::optional<std::string> load_api_base(const std::filesystem::path& folder) {
  auto text = read_file(folder / kApiBaseFile);
  if (!text) return std::nullopt;
  auto base = trim(*text);
  if (base.empty()) return std::nullopt;
  return base;
}

MaybeError clear_session(const std::filesystem::path& folder) {
  // The upload preference is not in this list and survives. A failed unlink returns at once,
  // leaving any later file in place.
  for (const char* name : {kSessionFile, kApiBaseFile}) {
    const auto path = folder / name;
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link whose target is gone is still removed.
    if (::lstat(path.c_str(), &st) != 0) continue;  // not there: nothing to remove
    if (::unlink(path.c_str()) != 0) return os_error_text(errno);
  }
  return std::nullopt;
}

UploadPreferences load_upload_preferences(const std::filesystem::path& folder) {
  UploadPreferences prefs;
  auto text = read_file(folder / kPreferencesFile);
  if (!text) return prefs;
  try {
    auto value = jsonx::parse_strict(*text);
    if (value.is_object()) {
      // Anything but a boolean keeps the default of true.
      if (const auto* v = field(value, "autoUpload"); v && v->is_boolean()) prefs.auto_upload = v->get<bool>();
    }
  } catch (const JsonError&) {
  }
  return prefs;
}

MaybeError save_upload_preferences(const std::filesystem::path& folder, const UploadPreferences& prefs) {
  return write_file_atomic(folder / kPreferencesFile, prefs.to_json().dump(2), kPlainMode);
}

}  // namespace session_store

std::optional<std::int64_t> access_token_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Only the middle of the dot-separated parts, the claims, is decoded.
  const auto part = token.substr(first + 1, second - first - 1);
  // base64url without padding
  std::string text;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : part) {
    int v;
    // Both base64 alphabets are accepted; '=' ends the loop, and any other character rejects the
    // token.
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Each character adds six bits, and a byte is taken once eight are waiting. For "ey", 30 and
    // 50 make 1970 with 12 bits; shifting right by 4 gives 123, which is '{'. Leftover bits at the
    // end are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      text.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  try {
    const auto claims = nlohmann::json::parse(text);
    const auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number()) return std::nullopt;
    const double seconds = exp->get<double>();
    // Written so that NaN fails as well; the upper bound keeps the cast within int64 range. A
    // fraction is cut off, so 1700000000.9 gives 1700000000.
    if (!(seconds > 0 && seconds < 1e15)) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace korvelle
