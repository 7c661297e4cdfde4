/*
 * Keeps the state of a recording as JSON on disk so that it can be read back after a crash.
 * ManifestJournal holds the manifest in memory and, under its mutex, changes it and rewrites the
 * file; to_json_text and save_manifest do the writing. Around the hand-over of a segment,
 * begin_queuing must come first and queued after it, so the file shows a hand-over that was cut
 * off. Reading goes through list_manifests, load_manifest and from_json_text, which checks types
 * and ranges and returns a failure for a malformed document.
 */
#include "manifest.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "../fs_util.h"
#include "../json_util.h"
#include "../upload/text_util.h"

namespace korvelle::recorder {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The manifest names the recording's service ids and where its video lies: owner-only.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// A missing value is written as null, so the key is still there; read_optional_text takes null and
// an absent key alike.
ordered_json optional_text(const std::optional<std::string>& value) { return value ? ordered_json(*value) : ordered_json(); }

std::optional<std::string> read_optional_text(const ordered_json& object, const char* key) {
  if (!object.contains(key) || object.at(key).is_null()) return std::nullopt;
  return object.at(key).get<std::string>();
}

template <typename T>
T read_number(const ordered_json& object, const char* key) {
  // at() throws when the key is missing, which makes this a required field. The exceptions here
  // are turned into a failed Result in from_json_text.
  const auto& value = object.at(key);
  if (!value.is_number_integer()) throw jsonx::JsonError(std::string("invalid type for `") + key + "`");
  if constexpr (std::is_unsigned_v<T>) {
    // The JSON library stores negative integers as signed, so -1 is refused here instead of
    // wrapping to a huge number.
    if (!value.is_number_unsigned()) throw jsonx::JsonError(std::string("invalid value for `") + key + "`");
    const auto n = value.get<std::uint64_t>();
    // The value is compared in 64 bits before it is narrowed: 4,294,967,296 is refused for a
    // 32-bit field, where the cast would make it 0.
    if (n > std::numeric_limits<T>::max()) throw jsonx::JsonError(std::string("invalid value for `") + key + "`");
    return static_cast<T>(n);
  } else {
    const auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
      throw jsonx::JsonError(std::string("invalid value for `") + key + "`");
    return static_cast<T>(n);
  }
}

}  // namespace

std::string RecordingManifest::to_json_text() const {
  // Made an object explicitly, so that an empty map is written as {} and not null. JSON keys are
  // text, so index 7 is stored under "7".
  ordered_json attempts = ordered_json::object();
  for (const auto& [index, count] : recovery_attempts) attempts[std::to_string(index)] = count;
  ordered_json doc = {
      {"captureId", capture_id},
      {"shiftId", optional_text(shift_id)},
      {"serverRecordingId", optional_text(server_recording_id)},
      {"ownerUserId", optional_text(owner_user_id)},
      {"startedAtMs", started_at_ms},
      {"segmentSeconds", segment_seconds},
      {"segmentDir", upload::lossy_utf8(segment_dir.native())},
      {"ownerPid", owner_pid},
      {"ownerIdentity", owner_identity},
      {"capturePid", capture_pid},
      {"captureIdentity", capture_identity},
      {"lastQueuedIndex", last_queued_index},
      {"queuing", queuing ? ordered_json{{"index", queuing->index}, {"jobId", queuing->job_id}} : ordered_json()},
      {"recoveryAttempts", attempts},
  };
  // dump throws on text that is not valid UTF-8, which is why the folder's raw bytes were decoded
  // lossily above.
  return doc.dump(2);
}

Result<RecordingManifest> RecordingManifest::from_json_text(std::string_view text) {
  try {
    const auto doc = jsonx::parse_strict(text);
    if (!doc.is_object()) return fail("invalid recording manifest: not an object");
    RecordingManifest m;
    m.capture_id = read_number<std::uint64_t>(doc, "captureId");
    m.shift_id = read_optional_text(doc, "shiftId");
    m.server_recording_id = read_optional_text(doc, "serverRecordingId");
    m.owner_user_id = read_optional_text(doc, "ownerUserId");
    // An empty id is treated as no owner, so code that tests the optional need not also test for
    // empty text.
    if (m.owner_user_id && m.owner_user_id->empty()) m.owner_user_id.reset();
    m.started_at_ms = read_number<std::uint64_t>(doc, "startedAtMs");
    m.segment_seconds = read_number<std::uint32_t>(doc, "segmentSeconds");
    m.segment_dir = doc.at("segmentDir").get<std::string>();
    m.owner_pid = read_number<pid_t>(doc, "ownerPid");
    m.owner_identity = doc.at("ownerIdentity").get<std::string>();
    m.capture_pid = read_number<pid_t>(doc, "capturePid");
    m.capture_identity = doc.at("captureIdentity").get<std::string>();
    m.last_queued_index = read_number<std::int32_t>(doc, "lastQueuedIndex");
    if (doc.contains("queuing") && !doc.at("queuing").is_null()) {
      const auto& q = doc.at("queuing");
      m.queuing = QueuingSegment{read_number<std::uint32_t>(q, "index"), q.at("jobId").get<std::string>()};
    }
    if (doc.contains("recoveryAttempts")) {
      for (const auto& [key, value] : doc.at("recoveryAttempts").items()) {
        // Ten digits are enough for the largest 32-bit index, 4294967295, and too few to overflow
        // stoull. Ten digits can still exceed 32 bits, as 9999999999 does, so the range is checked
        // next.
        if (key.empty() || key.size() > 10 || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return fail("invalid recording manifest: bad segment index " + key);
        const auto index = std::stoull(key);
        if (index > std::numeric_limits<std::uint32_t>::max()) return fail("invalid recording manifest: bad segment index " + key);
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
          return fail("invalid recording manifest: bad attempt count");
        m.recovery_attempts[static_cast<std::uint32_t>(index)] = value.get<std::uint32_t>();
      }
    }
    if (m.segment_seconds == 0) return fail("invalid recording manifest: segment length 0");
    // A relative folder would be resolved against the working directory of whichever process reads
    // the manifest, which may not be that of the one that wrote it.
    if (!m.segment_dir.is_absolute()) return fail("invalid recording manifest: segment folder is not absolute");
    return m;
  } catch (const std::exception& e) {
    return fail(std::string("invalid recording manifest: ") + e.what());
  }
}

fs::path manifest_path(const fs::path& data_dir, std::uint64_t capture_id) {
  return data_dir / kManifestDir / (std::to_string(capture_id) + ".json");
}

Result<void> save_manifest(const fs::path& path, const RecordingManifest& manifest) {
  if (auto err = create_dir_all(path.parent_path(), kFolderMode)) return fail(*err);
  if (auto err = write_file_atomic(path, manifest.to_json_text(), kFileMode)) return fail(*err);
  return {};
}

Result<RecordingManifest> load_manifest(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return fail("Unable to read recording manifest " + upload::lossy_utf8(path.native()));
  return RecordingManifest::from_json_text(*text);
}

std::vector<fs::path> list_manifests(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing folder sets the error code and yields an empty list. increment(ec) is used because
  // ++ would throw; an error midway ends the walk with the files found so far.
  for (auto it = fs::directory_iterator(data_dir / kManifestDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Temporary files of an interrupted save start with a dot.
    if (name.empty() || name.front() == '.' || it->path().extension() != ".json") continue;
    if (!it->is_regular_file(ec)) continue;
    out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The order is that of
  // text, not numbers: "10.json" comes before "9.json".
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> ManifestJournal::save() {
  // The lock is held through the write, so concurrent saves cannot reach the disk in a different
  // order from their changes.
  std::lock_guard lock(mutex_);
  if (path_.empty()) return {};
  return save_manifest(path_, manifest_);
}

Result<void> ManifestJournal::update(const std::function<void(RecordingManifest&)>& change) {
  std::lock_guard lock(mutex_);
  if (path_.empty()) return {};
  // The callback runs under a mutex that is not recursive, so it must not call the journal again.
  // If the write fails, the change stays in memory and goes out with the next successful save.
  change(manifest_);
  return save_manifest(path_, manifest_);
}

Result<void> ManifestJournal::begin_queuing(std::uint32_t index, const std::string& job_id) {
  return update([&](RecordingManifest& m) { m.queuing = QueuingSegment{index, job_id}; });
}

Result<void> ManifestJournal::queued(std::uint32_t index) {
  return update([&](RecordingManifest& m) {
    m.queuing.reset();
    // The progress mark never moves back: with 5 recorded, a late call for segment 3 leaves 5. All
    // three changes go out in one write, so the file never shows only some of them.
    m.last_queued_index = std::max(m.last_queued_index, static_cast<std::int32_t>(index));
    m.recovery_attempts.erase(index);
  });
}

void ManifestJournal::remove() {
  std::lock_guard lock(mutex_);
  if (path_.empty()) return;
  std::error_code ec;
  // The path stays set, so this must be the last step: a later save or update would create the
  // file again.
  fs::remove(path_, ec);
}

RecordingManifest ManifestJournal::snapshot() const {
  // The copy is made under the lock, so the caller gets a consistent state that later updates do
  // not touch.
  std::lock_guard lock(mutex_);
  return manifest_;
}

}  // namespace korvelle::recorder
