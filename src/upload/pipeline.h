#pragma once
// The client of the service's upload endpoints, the Drive transfer, and the
// processing of one job from registration to completion.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../app_handle.h"
#include "../result.h"
#include "job.h"
#include "session.h"

namespace korvelle::upload {

// Total time-out of every request, in seconds.
inline constexpr long kRequestTimeoutSeconds = 1800;
// Size of one Drive chunk.
inline constexpr std::uint64_t kChunkSize = 5'242'880;
// Drive answers in a row that keep nothing of the chunk just sent before a transfer
// gives up.
inline constexpr int kMaxStalledChunks = 3;
// How often one service call may refresh the token and resend after a 401.
inline constexpr int kMaxRefreshCycles = 2;
// An upload address is reused for at most this long after it was obtained.
inline constexpr std::uint64_t kUploadUrlMaxAgeMs = 3'600'000;

struct VerifyResult {
  bool needs_upload = true;
  bool needs_finalize = true;
  std::optional<std::string> drive_file_id;
};

struct DriveUploadResult {
  std::string id;
  nlohmann::ordered_json to_json() const { return {{"id", id}}; }
};

// The standard reason phrase of an HTTP status ("Not Found"); empty when unknown.
std::string_view reason_phrase(long status);
// "404 Not Found".
std::string status_text(long status);

// The service's error message from an error body: its JSON `error` text, else the
// first 300 characters, else "Request failed".
std::string parse_api_error(std::string_view body);

// The four desktop headers ("Authorization", "X-Client-Local-Date",
// "X-Client-Local-Minutes", "X-Client-Timezone-Offset") for one reading of the clock.
std::vector<std::string> desktop_headers(const std::string& access_token,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One blocking HTTP connection handle (libcurl).
class HttpClient;

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A client built for one piece of work: one job run or one registration. Holds its own
// copy of the session and one HTTP connection handle reused by every call, including
// the chunks of the Drive transfer. Used by one thread at a time.
class Pipeline {
 public:
  // Fails with the HTTP library's text when the client cannot be built.
  static Result<Pipeline> create(SessionData session, AppPtr app = nullptr,
                                 std::shared_ptr<ApiSession> shared = nullptr);

  Pipeline(Pipeline&&) noexcept;
  Pipeline& operator=(Pipeline&&) noexcept;
  ~Pipeline();

  const SessionData& session() const { return session_; }

  // After a 401: the newest pair of the shared session, or one refresh shared with every
  // other caller (see ApiSession::renew); announces a pair it made itself.
  Result<void> refresh_token();
  // The refresh request: the refresh token of `from` for a new pair (nothing shared).
  Result<SessionData> exchange_refresh_token(const SessionData& from);
  Result<VerifyResult> get_verify(const std::string& recording_id);
  Result<void> stage_recording(const std::string& recording_id, const UploadJob& job);
  Result<std::string> create_recording(const UploadJob& job);
  Result<std::string> register_segment(const UploadJob& job, std::uint32_t segment_index,
                                       const std::optional<std::string>& session_recording_id);
  Result<std::string> start_upload_session(const std::string& recording_id, const UploadJob& job);
  Result<void> finalize(const std::string& recording_id, const std::string& drive_file_id,
                        std::uint64_t file_size_bytes, std::uint64_t duration_seconds);

  // Sends the file to the job's Drive address in chunks; changes `bytes_uploaded` and
  // `percent` of `job`. Sends no service headers. Answers the Drive file id.
  Result<std::string> upload_to_drive(UploadJob& job);
  // Asks Drive how much of the job's upload it keeps (an empty PUT with
  // "Content-Range: bytes */{size}") and sets `bytes_uploaded` and `percent` to it.
  // Answers the Drive file id when the upload is already complete.
  Result<std::optional<std::string>> drive_upload_status(UploadJob& job);

 private:
  Pipeline(SessionData session, AppPtr app, std::shared_ptr<ApiSession> shared, std::unique_ptr<HttpClient> http);

  std::string endpoint(std::string_view path) const;
  // POST with the desktop headers, a 401 answered by refresh-and-resend (bounded).
  Result<HttpResponse> service_post(const std::string& url, const nlohmann::ordered_json& body);
  Result<nlohmann::ordered_json> decode(const std::string& body) const;
  AppPtr app_;
  SessionData session_;
  std::unique_ptr<HttpClient> http_;
  std::shared_ptr<ApiSession> shared_;
};

// The page's refresh of the pair it holds, through the process's one exchange at a time
// (see ApiSession::refresh_for).
Result<SessionData> refresh_page_session(const SessionData& held, const std::shared_ptr<ApiSession>& shared);

// One request with the whole file, for a "korvelle-*.mp4" file in the temporary folder.
Result<DriveUploadResult> upload_file_to_drive(const std::filesystem::path& path, const std::string& upload_url,
                                               const std::string& mime_type);

using ProgressFn = std::function<void(const UploadJob&)>;
// The clock as epoch-millisecond text; `chrono_now` outside tests.
using NowFn = std::function<std::string()>;

// Takes one job through registration, staging, verify, upload address, transfer,
// finalize and removal, saving each acknowledged step before the next.
Result<void> process_job(const SessionData& session, const std::filesystem::path& root, const std::string& job_id,
                         const ProgressFn& progress, AppPtr app, std::shared_ptr<ApiSession> api_session,
                         const NowFn& now = chrono_now);

struct RegisteredSegment {
  std::string recording_id;
  UploadJob job;
};

// Registers a queued segment's time range with the service and saves the answer.
Result<RegisteredSegment> try_register_segment_time(const SessionData& session, const std::filesystem::path& root,
                                                    const UploadJob& job, std::uint32_t segment_index,
                                                    const std::optional<std::string>& session_recording_id,
                                                    AppPtr app, std::shared_ptr<ApiSession> api_session);

}  // namespace korvelle::upload
