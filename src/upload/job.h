#pragma once
// The upload job record: one video file waiting to be stored on Drive and registered
// with the service. The same JSON form is the job file, a command result and the
// payload of "upload://progress".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../result.h"

namespace korvelle::upload {

enum class JobStatus { Ready, Pending, Creating, Uploading, Finalizing, Completed, Failed };

// "ready", "pending", ... as written in JSON.
std::string_view status_text(JobStatus status);
// Nothing for a text that is not one of the seven values.
std::optional<JobStatus> parse_status(std::string_view text);

struct UploadJob {
  std::string id;
  std::string label;
  std::string local_path;
  std::string mime_type;
  std::uint64_t file_size_bytes = 0;
  std::uint64_t duration_seconds = 0;
  std::string started_at;
  std::string ended_at;
  std::optional<std::string> shift_id;
  JobStatus status = JobStatus::Pending;
  std::optional<std::string> recording_id;
  std::optional<std::string> upload_url;
  std::optional<std::string> upload_url_created_at;
  std::optional<std::string> drive_file_id;
  std::uint64_t bytes_uploaded = 0;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> next_retry_at;
  std::string created_at;
  std::uint8_t percent = 0;
  bool time_registered = false;
  std::optional<std::uint32_t> segment_index;
  // The account the recording belongs to (the service user id; the e-mail for a
  // session without one). Job files of older versions have none: such a job is given
  // to the first account that signs in and sees it.
  std::optional<std::string> owner_user_id;

  bool operator==(const UploadJob&) const = default;

  // All 23 keys in declaration order; absent values as null.
  nlohmann::ordered_json to_json() const;
  // Compact form for events and command results.
  std::string to_compact() const;
  // Two-space indented form of the job file (no trailing newline).
  std::string to_pretty() const;

  // Reads a job from its JSON text: any key order, unknown keys ignored; fails with
  // "missing field `k`", "duplicate field `k`", a wrong type, an out-of-range number
  // or an unknown status.
  static Result<UploadJob> from_json_text(std::string_view text);
  static Result<UploadJob> from_json(const nlohmann::ordered_json& value);
};

// Epoch milliseconds of `t` as decimal text; "0" before the epoch.
std::string epoch_ms_text(std::chrono::system_clock::time_point t);
// The current time as epoch-millisecond text.
std::string chrono_now();

// Reads an unsigned decimal number: an optional leading "+", then digits only.
std::optional<std::uint64_t> parse_epoch_ms(std::string_view text);

}  // namespace korvelle::upload
