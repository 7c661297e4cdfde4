#pragma once
// The queue folder on disk: `pending/<job id>/` with `job.json` and `recording.mp4`.
// Plain functions over the root folder; no state, no locks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../result.h"
#include "job.h"

namespace korvelle::upload {

inline constexpr const char* kPendingDir = "pending";
inline constexpr const char* kJobFile = "job.json";
inline constexpr const char* kMediaFile = "recording.mp4";

// Creates `pending` under `root` (owner-only) with missing parents.
Result<void> ensure_pending_root(const std::filesystem::path& root);

// `root/pending/<job_id>/job.json`. Does not check the id; see `check_job_id`.
std::filesystem::path job_file_path(const std::filesystem::path& root, const std::string& job_id);

// A job id names a folder inside `pending`: it must be one plain path component.
Result<void> check_job_id(const std::string& job_id);

// Display text "{date} · {start}–{end} · {seconds}s" built from the start and end texts.
std::string build_label(std::string_view started_at, std::string_view ended_at, std::uint64_t duration_seconds);

// Moves a finished recording into a new job folder and saves its job, with `status`
// from its first write (a worker pass never sees it in any other state). The job id is
// `job_id` when given (chosen beforehand, so a crash in between can be told apart),
// else a new random one. `owner` is the account the recording belongs to.
Result<UploadJob> move_into_pending(const std::filesystem::path& root, const std::filesystem::path& source,
                                    std::uint64_t duration_seconds, const std::string& started_at,
                                    const std::string& ended_at, const std::optional<std::string>& shift_id,
                                    const std::optional<std::string>& recording_id,
                                    std::optional<std::uint32_t> segment_index,
                                    JobStatus status = JobStatus::Pending,
                                    const std::optional<std::string>& job_id = std::nullopt,
                                    const std::optional<std::string>& owner = std::nullopt);

// Writes the whole job to its file (temporary file renamed over the old one).
Result<void> save_job(const std::filesystem::path& root, const UploadJob& job);
Result<UploadJob> load_job(const std::filesystem::path& root, const std::string& job_id);
// Jobs that are not completed, in ascending `createdAt` order (text order, stable).
// Folders whose job file is missing or unreadable are skipped and left untouched.
Result<std::vector<UploadJob>> list_jobs(const std::filesystem::path& root);
// Deletes the job's folder; success when it does not exist.
Result<void> cleanup_job(const std::filesystem::path& root, const std::string& job_id);

}  // namespace korvelle::upload
