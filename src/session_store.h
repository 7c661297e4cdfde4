#pragma once
// The settings files in the application data folder: the stored sign-in session,
// the service base address and the upload preference.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fs_util.h"
#include "result.h"

namespace korvelle {

struct StoredSession {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_at;
  std::string email;
  std::string user_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;

  bool operator==(const StoredSession&) const = default;

  // Compact JSON with every key, in file order; absent values as null.
  nlohmann::ordered_json to_json() const;
  // Strict read: required keys present with the right type, no key twice,
  // unknown keys ignored. Throws jsonx::JsonError with a reason otherwise.
  static StoredSession from_json(const nlohmann::ordered_json& value);

  // The account the session is of: the service user id, the e-mail when it has none.
  const std::string& account() const { return user_id.empty() ? email : user_id; }
  // A new pair of tokens in place of the old, the expiry read from the access token.
  void take_tokens(std::string access, std::string refresh);
};

struct UploadPreferences {
  bool auto_upload = true;
  nlohmann::ordered_json to_json() const { return {{"autoUpload", auto_upload}}; }
};

namespace session_store {

inline constexpr const char* kSessionFile = "desktop-session.json";
inline constexpr const char* kApiBaseFile = "api-base.txt";
inline constexpr const char* kPreferencesFile = "upload-preferences.json";

std::optional<StoredSession> load_session(const std::filesystem::path& folder);
MaybeError save_session(const std::filesystem::path& folder, const StoredSession& session);
MaybeError save_api_base(const std::filesystem::path& folder, const std::string& api_base);
// "api-base.txt" trimmed; nothing when missing, unreadable or blank.
std::optional<std::string> load_api_base(const std::filesystem::path& folder);
MaybeError clear_session(const std::filesystem::path& folder);
// After a refresh: the stored session takes the new pair when the file still holds the
// pair whose refresh token was `spent_refresh` of `account` (never another sign-in's).
// Answers whether it wrote, or why writing failed.
Result<bool> replace_refreshed_tokens(const std::filesystem::path& folder, const std::string& account,
                                      const std::string& spent_refresh, const std::string& access_token,
                                      const std::string& refresh_token);
UploadPreferences load_upload_preferences(const std::filesystem::path& folder);
MaybeError save_upload_preferences(const std::filesystem::path& folder, const UploadPreferences& prefs);

}  // namespace session_store

// The `exp` claim (seconds since the epoch) of an access token that is a JSON Web Token.
std::optional<std::int64_t> access_token_expiry(std::string_view token);

// Leading and trailing white space removed.
std::string trim(std::string_view text);

}  // namespace korvelle
