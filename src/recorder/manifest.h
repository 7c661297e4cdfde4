#pragma once
// The manifest of a running recording: what a later start of Korvelle needs to queue
// the segments a crashed one left behind, and how far queueing had got. One small JSON
// file per recording in the data folder's `recordings` folder, owner-only, rewritten
// whole through a temporary file; removed once the recording's last segment is queued.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "../result.h"

namespace korvelle::recorder {

inline constexpr const char* kManifestDir = "recordings";

// A segment being handed to the queue under a job id chosen beforehand: after a crash
// the job id tells whether the hand-over happened.
struct QueuingSegment {
  std::uint32_t index = 0;
  std::string job_id;
  bool operator==(const QueuingSegment&) const = default;
};

struct RecordingManifest {
  std::uint64_t capture_id = 0;
  std::optional<std::string> shift_id;
  std::optional<std::string> server_recording_id;
  // The account signed in when the recording started: its segments upload only under
  // that account's session. Nothing when nobody was (or for an older manifest).
  std::optional<std::string> owner_user_id;
  std::uint64_t started_at_ms = 0;
  std::uint32_t segment_seconds = 0;
  std::filesystem::path segment_dir;  // where FFmpeg writes this capture's segments
  // The Korvelle process that runs the capture, and FFmpeg, each with its identity
  // (see process_identity), to tell whether the capture still runs.
  pid_t owner_pid = 0;
  std::string owner_identity;
  pid_t capture_pid = 0;
  std::string capture_identity;
  // Progress: the last segment queued (-1 before the first) and the one being queued.
  std::int32_t last_queued_index = -1;
  std::optional<QueuingSegment> queuing;
  // Recovery attempts per segment index, counted before each attempt, so a segment
  // whose remux brings Korvelle down is not tried for ever.
  std::map<std::uint32_t, std::uint32_t> recovery_attempts;

  bool operator==(const RecordingManifest&) const = default;

  std::string to_json_text() const;
  static Result<RecordingManifest> from_json_text(std::string_view text);
};

// `data_dir/recordings/<capture id>.json`.
std::filesystem::path manifest_path(const std::filesystem::path& data_dir, std::uint64_t capture_id);

// Writes the manifest (owner-only, atomically), creating the folder when needed.
Result<void> save_manifest(const std::filesystem::path& path, const RecordingManifest& manifest);
Result<RecordingManifest> load_manifest(const std::filesystem::path& path);
// Every manifest file in the data folder, by name.
std::vector<std::filesystem::path> list_manifests(const std::filesystem::path& data_dir);

// The manifest of a running recording, kept in memory and on disk. The segment watcher
// journals through it; a missing journal (no path) records nothing.
class ManifestJournal {
 public:
  ManifestJournal() = default;
  ManifestJournal(std::filesystem::path path, RecordingManifest manifest)
      : path_(std::move(path)), manifest_(std::move(manifest)) {}

  // Writes the manifest as it stands.
  Result<void> save();
  // Changes the manifest and writes it.
  Result<void> update(const std::function<void(RecordingManifest&)>& change);
  // Segment `index` is about to be handed to the queue as job `job_id`.
  Result<void> begin_queuing(std::uint32_t index, const std::string& job_id);
  // Segment `index` is in the queue and its Matroska file is gone.
  Result<void> queued(std::uint32_t index);
  // The recording's last segment is queued: the manifest goes.
  void remove();

  const std::filesystem::path& path() const { return path_; }
  RecordingManifest snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  RecordingManifest manifest_;
};

}  // namespace korvelle::recorder
