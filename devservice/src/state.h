#pragma once

// Everything the stand-in remembers between runs, and its file form.
// Drive file contents live beside the state file as real files; the state
// itself is one JSON document written through a temporary file and a rename.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
  static void to_json(json& j, const std::optional<T>& v) {
    if (v) j = *v; else j = nullptr;
  }
  static void from_json(const json& j, std::optional<T>& v) {
    if (j.is_null()) v.reset(); else v = j.get<T>();
  }
};
}  // namespace nlohmann

namespace devservice {

using nlohmann::json;

std::int64_t now_ms();

struct Account {
  std::string email;
  std::string passwordHash;
  // Profile, drive, schedule, recording settings, shifts, quota and the
  // unscheduled flag, in the seed's form.
  json data = json::object();
};

// One sign-in (desktop login or Google sign-in) is one session; its access
// and refresh tokens carry its id, so signing out can end it as a whole.
struct AccessToken {
  std::string email;
  std::int64_t expiresAtMs = 0;
  std::string sessionId;
};

struct RefreshToken {
  std::string email;
  std::int64_t issuedAtMs = 0;
  std::optional<std::int64_t> rotatedAtMs;  // set once exchanged for a new pair
  std::string sessionId;
};

struct Recording {
  std::string id;
  std::string email;
  std::string kind;    // "session", "segment" or "upload"
  std::string status;  // "open", "released", "cancelled" or "registered"
  std::optional<std::string> sessionRecordingId;  // the session a segment belongs to
  std::optional<std::string> shiftId;
  std::optional<std::string> desktopJobId;
  std::optional<std::string> title;
  std::optional<std::string> startedAt;
  std::optional<std::string> endedAt;
  std::optional<std::uint32_t> segmentIndex;
  std::uint64_t durationSeconds = 0;
  std::uint64_t fileSizeBytes = 0;
  std::uint32_t stageCount = 0;
  std::optional<std::string> driveFileId;
  bool finalized = false;
  std::optional<std::int64_t> finalizedAtMs;
  std::int64_t createdAtMs = 0;
};

struct UploadSession {
  std::string id;
  std::string recordingId;
  std::string email;
  std::string fileName;
  std::string mimeType;
  std::uint64_t declaredSize = 0;  // 0 when the client did not say
  std::uint64_t received = 0;
  std::int64_t createdAtMs = 0;
  std::int64_t expiresAtMs = 0;
  std::optional<std::string> driveFileId;  // set when the last byte arrived
};

struct DriveFile {
  std::string id;
  std::string name;
  std::string mimeType;
  std::uint64_t size = 0;
  std::string sha256;
  std::string recordingId;
  std::string uploadSessionId;
  std::int64_t createdAtMs = 0;
};

struct State {
  std::vector<Account> accounts;
  // Tokens are kept under their SHA-256, never as given out.
  std::map<std::string, AccessToken> accessTokens;
  std::map<std::string, RefreshToken> refreshTokens;
  std::vector<Recording> recordings;
  std::vector<UploadSession> uploadSessions;
  std::vector<DriveFile> driveFiles;
  // Per platform ("mac", "windows"): version, downloadUrl, forceUpdate, releaseNotes.
  json update = json::object();

  Account* find_account(const std::string& email);
  Recording* find_recording(const std::string& id);
  UploadSession* find_upload_session(const std::string& id);
  DriveFile* find_drive_file(const std::string& id);
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Account, email, passwordHash, data)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AccessToken, email, expiresAtMs, sessionId)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RefreshToken, email, issuedAtMs, rotatedAtMs, sessionId)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Recording, id, email, kind, status, sessionRecordingId,
                                                shiftId, desktopJobId, title, startedAt, endedAt,
                                                segmentIndex, durationSeconds, fileSizeBytes, stageCount,
                                                driveFileId, finalized, finalizedAtMs, createdAtMs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(UploadSession, id, recordingId, email, fileName, mimeType,
                                                declaredSize, received, createdAtMs, expiresAtMs,
                                                driveFileId)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(DriveFile, id, name, mimeType, size, sha256, recordingId,
                                                uploadSessionId, createdAtMs)

void to_json(json& j, const State& v);
void from_json(const json& j, State& v);

// The data folder's layout.
struct DataDir {
  std::filesystem::path root;
  std::filesystem::path state_file() const { return root / "state.json"; }
  std::filesystem::path uploads_dir() const { return root / "drive" / "uploads"; }
  std::filesystem::path files_dir() const { return root / "drive" / "files"; }
  std::filesystem::path upload_part(const std::string& session_id) const {
    return uploads_dir() / (session_id + ".part");
  }
  std::filesystem::path drive_file(const std::string& file_id) const { return files_dir() / file_id; }
  void create() const;
};

// Loads the state file; an absent file gives an empty state. Throws with a
// readable message when the file is not a valid state.
State load_state(const DataDir& dir);

// Writes the state file through a temporary file and a rename.
void save_state(const DataDir& dir, const State& state);

// Brings partly received uploads in line with the bytes on disk after an
// unclean stop.
void reconcile_uploads(const DataDir& dir, State& state);

// Applies a seed document: accounts are added or replaced by e-mail address
// (plain `password` values are hashed here), and `update` entries replace
// the per-platform update answers. Throws with a readable message on a seed
// of the wrong shape.
void apply_seed(State& state, const json& seed);

}  // namespace devservice
