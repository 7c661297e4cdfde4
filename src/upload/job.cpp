/*
 * Turns upload jobs into JSON and back, and times into epoch-millisecond text and back. Writing
 * starts at to_json, whose result the compact and pretty forms dump as text. Reading runs the
 * other way: from_json_text parses, then from_json lets a Reader fill a fresh job field by field
 * and stops at the first error. One status table serves both directions, and failures come back as
 * error texts in a Result.
 */
#include "job.h"

#include <array>
#include <charconv>
#include <limits>

#include "../json_util.h"

namespace korvelle::upload {

using nlohmann::ordered_json;

namespace {

// The position of a text is the numeric value of its JobStatus, so both lists must keep the same
// order: Uploading is 3 and gives "uploading". The error text in from_json spells the values out
// again and has to change along with this table.
constexpr std::array<std::string_view, 7> kStatusTexts = {"ready",     "pending",   "creating", "uploading",
                                                           "finalizing", "completed", "failed"};

std::string wrong_type(const ordered_json& v, const char* expected) {
  return "invalid type: " + jsonx::type_name(v) + ", expected " + expected;
}

// An absent value becomes null, so its key still appears in the output.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Reads the fields of a job object. Every helper returns an error text or nothing.
class Reader {
 public:
  explicit Reader(const ordered_json& obj) : obj_(obj) {}

  std::optional<std::string> string(const char* key, std::string& out) {
    auto it = obj_.find(key);
    if (it == obj_.end()) return missing(key);
    if (!it->is_string()) return wrong_type(*it, "a string");
    out = it->get<std::string>();
    return std::nullopt;
  }

  // A missing key and a null both count as absent and clear `out`; a value of another type is
  // still an error.
  std::optional<std::string> opt_string(const char* key, std::optional<std::string>& out) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!it->is_string()) return wrong_type(*it, "a string");
    out = it->get<std::string>();
    return std::nullopt;
  }

  // The type of `out` sets the accepted range. Unlike opt_number, a missing key is an error here,
  // and so is null, which to_unsigned reports as a wrong type.
  template <typename T>
  std::optional<std::string> number(const char* key, T& out) {
    auto it = obj_.find(key);
    if (it == obj_.end()) return missing(key);
    return to_unsigned(*it, out);
  }

  template <typename T>
  std::optional<std::string> opt_number(const char* key, std::optional<T>& out) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      out.reset();
      return std::nullopt;
    }
    // Read into a local first, so `out` keeps its old value when the number is refused.
    T value{};
    if (auto err = to_unsigned(*it, value)) return err;
    out = value;
    return std::nullopt;
  }

 private:
  static std::string missing(const char* key) { return "missing field `" + std::string(key) + "`"; }

  template <typename T>
  static const char* type_label() {
    // Chosen by size alone: percent gives "u8", attempts and segmentIndex "u32", the byte counts
    // and duration "u64".
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }

  template <typename T>
  static std::optional<std::string> to_unsigned(const ordered_json& v, T& out) {
    // Must come before the is_number_integer test, which is also true for unsigned values. A
    // percent of 300 exceeds 255 and fails with "invalid value: integer `300`, expected u8"; a
    // fraction such as 1.5 passes neither test and ends as a wrong type.
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > std::numeric_limits<T>::max())
        return "invalid value: integer `" + std::to_string(n) + "`, expected " + type_label<T>();
      out = static_cast<T>(n);
      return std::nullopt;
    }
    if (v.is_number_integer())  // negative
      return "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " + type_label<T>();
    return wrong_type(v, type_label<T>());
  }

  // Held by reference, so the JSON object must outlive the reader.
  const ordered_json& obj_;
};

}  // namespace

// The index is not range-checked: `status` must be one of the seven enumerators.
std::string_view status_text(JobStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

// The match is exact, including case.
std::optional<JobStatus> parse_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i)
    if (kStatusTexts[i] == text) return static_cast<JobStatus>(i);
  return std::nullopt;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// job file.
ordered_json UploadJob::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["label"] = label;
  j["localPath"] = local_path;
  j["mimeType"] = mime_type;
  j["fileSizeBytes"] = file_size_bytes;
  j["durationSeconds"] = duration_seconds;
  j["startedAt"] = started_at;
  j["endedAt"] = ended_at;
  j["shiftId"] = opt(shift_id);
  j["status"] = std::string(status_text(status));
  j["recordingId"] = opt(recording_id);
  j["uploadUrl"] = opt(upload_url);
  j["uploadUrlCreatedAt"] = opt(upload_url_created_at);
  j["driveFileId"] = opt(drive_file_id);
  j["bytesUploaded"] = bytes_uploaded;
  j["attempts"] = attempts;
  j["lastError"] = opt(last_error);
  j["nextRetryAt"] = opt(next_retry_at);
  j["createdAt"] = created_at;
  j["percent"] = percent;
  j["timeRegistered"] = time_registered;
  j["segmentIndex"] = segment_index ? ordered_json(*segment_index) : ordered_json(nullptr);
  j["ownerUserId"] = opt(owner_user_id);
  return j;
}

// Texts that are not valid UTF-8 never reach a job (paths are converted on the way
// in), so the writer's strict mode cannot throw here; replace rather than abort anyway.
std::string UploadJob::to_compact() const {
  return to_json().dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string UploadJob::to_pretty() const {
  return to_json().dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<UploadJob> UploadJob::from_json_text(std::string_view text) {
  ordered_json value;
  try {
    value = jsonx::parse_strict(text);
  } catch (const jsonx::JsonError& e) {
    // A parser exception ends here as a failed Result, so callers handle bad JSON and bad fields
    // alike.
    return fail(e.what());
  }
  return from_json(value);
}

Result<UploadJob> UploadJob::from_json(const ordered_json& value) {
  if (!value.is_object()) return fail(wrong_type(value, "struct UploadJob"));
  UploadJob job;
  Reader r(value);
  std::string status;
  std::optional<std::string> err;
  // Fields in declaration order: the first problem met is the one reported.
  if ((err = r.string("id", job.id)) || (err = r.string("label", job.label)) ||
      (err = r.string("localPath", job.local_path)) || (err = r.string("mimeType", job.mime_type)) ||
      (err = r.number("fileSizeBytes", job.file_size_bytes)) ||
      (err = r.number("durationSeconds", job.duration_seconds)) || (err = r.string("startedAt", job.started_at)) ||
      (err = r.string("endedAt", job.ended_at)) || (err = r.opt_string("shiftId", job.shift_id)) ||
      (err = r.string("status", status)))
    return fail(*err);
  // Parsed before the later fields are read, so an unknown status is reported ahead of, say, a bad
  // bytesUploaded.
  auto parsed = parse_status(status);
  if (!parsed)
    return fail("unknown variant `" + status +
                "`, expected one of `ready`, `pending`, `creating`, `uploading`, `finalizing`, `completed`, `failed`");
  job.status = *parsed;
  if ((err = r.opt_string("recordingId", job.recording_id)) || (err = r.opt_string("uploadUrl", job.upload_url)) ||
      (err = r.opt_string("uploadUrlCreatedAt", job.upload_url_created_at)) ||
      (err = r.opt_string("driveFileId", job.drive_file_id)) ||
      (err = r.number("bytesUploaded", job.bytes_uploaded)) || (err = r.number("attempts", job.attempts)) ||
      (err = r.opt_string("lastError", job.last_error)) || (err = r.opt_string("nextRetryAt", job.next_retry_at)) ||
      (err = r.string("createdAt", job.created_at)) || (err = r.number("percent", job.percent)))
    return fail(*err);
  // This key may be missing, which leaves the flag false; null is refused because it is not a
  // boolean.
  if (auto it = value.find("timeRegistered"); it != value.end()) {
    if (!it->is_boolean()) return fail(wrong_type(*it, "a boolean"));
    job.time_registered = it->get<bool>();
  }
  if ((err = r.opt_number("segmentIndex", job.segment_index)) || (err = r.opt_string("ownerUserId", job.owner_user_id)))
    return fail(*err);
  // An empty owner is treated as no owner, and is written back as null.
  if (job.owner_user_id && job.owner_user_id->empty()) job.owner_user_id.reset();
  return job;
}

std::string epoch_ms_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned casts below.
  if (since.count() < 0) return "0";
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  // Anything below a millisecond is cut off, not rounded: 1.2345678 s is 1 second and 234567800
  // ns, giving 1000 + 234 = "1234".
  const std::uint64_t ms = static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  return std::to_string(ms);
}

std::string chrono_now() { return epoch_ms_text(std::chrono::system_clock::now()); }

std::optional<std::uint64_t> parse_epoch_ms(std::string_view text) {
  // std::from_chars takes no leading "+", so one is removed here; "++5" still fails on the second.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "42ms" stops at the "m" and gives nothing, as does a number
  // too large for 64 bits.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace korvelle::upload
