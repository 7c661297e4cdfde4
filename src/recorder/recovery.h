#pragma once
// Recovery of recordings that an earlier run of Korvelle left behind when it ended
// without finishing them (a crash, a kill, a power cut): at start-up, before the upload
// worker runs, the closed segments of every such recording are remuxed and queued with
// their real times.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../upload/worker.h"
#include "process_identity.h"

namespace korvelle::recorder {

// A segment whose remux brought Korvelle down this many times is not tried again.
inline constexpr std::uint32_t kMaxRecoveryAttempts = 3;

struct RecoveryReport {
  std::uint32_t recordings = 0;  // manifests recovered and removed
  std::uint32_t queued = 0;      // segments queued
  std::vector<std::string> problems;  // one line each, also written to standard error
};

struct RecoveryOptions {
  // How long a capture left running by a dead Korvelle gets to end by itself (its
  // guard has told it to) before it is killed.
  std::chrono::milliseconds capture_grace{10'000};
};

// Recovers every manifest in `data_dir` whose capture no longer runs: the Korvelle that
// ran it is gone, and so is its FFmpeg. Queues through `worker` (woken per job).
RecoveryReport recover_interrupted_recordings(const std::filesystem::path& data_dir, const upload::UploadWorker& worker,
                                              const RecoveryOptions& options = {});

// Whether the process `facts` describe is this user's FFmpeg (the program `ffmpeg` in
// use, or one named like FFmpeg) writing into `folder`: an argument names a file there.
bool is_capture_into(const ProcessFacts& facts, const std::optional<std::filesystem::path>& ffmpeg,
                     const std::filesystem::path& folder);

// The segment indexes of capture `capture_id` that have a Matroska or MP4 file in `dir`.
std::vector<std::uint32_t> segment_indexes_in(const std::filesystem::path& dir, std::uint64_t capture_id);

}  // namespace korvelle::recorder
