/*
 * Talks to the service over HTTP on behalf of an upload job: registers a recording or segment,
 * stages it, asks what is still missing, obtains an upload address and finalizes. The job's JSON
 * POSTs share one send loop that answers a 401 by renewing the tokens and sending again, while the
 * verify request is sent once and leaves that to its caller. A renewal replaces the session held
 * by the pipeline, and later requests read their access token from there. Transport, status and
 * parse failures come back as text in a `Result`.
 */
#include "pipeline.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "http_client.h"
#include "text_util.h"

namespace korvelle::upload {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A missing value becomes an explicit JSON null, so the key stays in the body instead of being
// left out.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// The views point at string literals, so they stay valid for the whole run and may be kept without
// copying.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  // An unlisted status such as 599 gives just "599", with no trailing space.
  return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

std::string parse_api_error(std::string_view body) {
  // With exceptions turned off, a body that is not JSON (a proxy's HTML page, say) yields a
  // discarded value and falls through to the raw text below.
  auto value = json::parse(body, nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  if (!body.empty()) return first_chars(body, 300);
  return "Request failed";
}

std::vector<std::string> desktop_headers(const std::string& access_token, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // The reentrant form fills our own struct; `localtime` would share one static buffer between
  // threads running pipelines.
  localtime_r(&t, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  // `tm_gmtoff` counts seconds east of UTC, while the header wants minutes with the opposite sign:
  // UTC+2 is 7200 and gives -120, UTC-5 is -18000 and gives 300.
  const long offset_minutes = -(local.tm_gmtoff / 60);
  // The minutes header counts from local midnight, so 14:30 is sent as 870. Date, minutes and
  // offset come from the same clock reading and cannot disagree around midnight.
  return {"Authorization: Bearer " + access_token, std::string("X-Client-Local-Date: ") + date,
          "X-Client-Local-Minutes: " + std::to_string(local.tm_hour * 60 + local.tm_min),
          "X-Client-Timezone-Offset: " + std::to_string(offset_minutes)};
}

// --- Pipeline ------------------------------------------------------------------------

Pipeline::Pipeline(SessionData session, AppPtr app, std::shared_ptr<ApiSession> shared, std::unique_ptr<HttpClient> http)
    : app_(std::move(app)), session_(std::move(session)), http_(std::move(http)), shared_(std::move(shared)) {}
// The moves and the destructor are defined here because the header only forward-declares
// `HttpClient`, and `unique_ptr` needs the complete type to destroy it.
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&&) noexcept = default;
Pipeline::~Pipeline() = default;

Result<Pipeline> Pipeline::create(SessionData session, AppPtr app, std::shared_ptr<ApiSession> shared) {
  auto http = HttpClient::create();
  if (!http) return fail(http.error());
  return Pipeline(std::move(session), std::move(app), std::move(shared), std::move(*http));
}

// Strips trailing slashes from the base, so a base stored with or without one gives the same
// address. `path` must bring its own leading slash.
std::string Pipeline::endpoint(std::string_view path) const {
  std::string_view base = session_.api_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Result<ordered_json> Pipeline::decode(const std::string& body) const {
  try {
    return ordered_json::parse(body);
  } catch (const std::exception& e) {
    return fail(decode_error(e));
  }
}

// With `kMaxRefreshCycles` at 2, a body is sent at most three times: a 401 on the first and second
// send triggers a refresh, and a 401 on the third is reported like any other error status.
// Transport errors are not retried.
Result<HttpResponse> Pipeline::service_post(const std::string& url, const ordered_json& body) {
  // Serialized once, outside the loop: the request is given a pointer and a length into this
  // string, and every resend uses the same bytes.
  const std::string text = body.dump();
  for (int refreshes = 0;; ++refreshes) {
    // Built anew on each pass so that a resend carries the token `refresh_token` has just put into
    // `session_`.
    HttpClient::Request req{"POST", url, desktop_headers(session_.access_token), text.data(), text.size()};
    req.headers.push_back("Content-Type: application/json");
    auto out = http_->perform(req);
    if (out.code != CURLE_OK) return fail(out.error);
    if (out.status == 401 && refreshes < kMaxRefreshCycles) {
      if (auto r = refresh_token(); !r) return fail(r.error());
      continue;
    }
    if (!is_success(out.status)) return fail(parse_api_error(out.body));
    return HttpResponse{out.status, std::move(out.body)};
  }
}

// Sends directly rather than through `service_post`, where a 401 would start another refresh from
// inside this one. It leaves `session_` alone; the caller decides what to do with the new pair.
// The address comes from `session_`, not `from`; both have the same `api_base` because `renew`
// passes on only pairs of the same account.
Result<SessionData> Pipeline::exchange_refresh_token(const SessionData& from) {
  const std::string body = json{{"refreshToken", from.refresh_token}}.dump();
  HttpClient::Request req{"POST", endpoint("/api/desktop/auth/refresh"), {"Content-Type: application/json"}, body.data(),
                    body.size()};
  auto out = http_->perform(req);
  if (out.code != CURLE_OK) return fail(out.error);
  if (!is_success(out.status)) return fail(kSessionExpiredText);
  auto value = decode(out.body);
  if (!value) return fail(value.error());
  auto access = value->is_object() ? value->find("accessToken") : value->end();
  // The order of the tests matters: `access` is dereferenced only once it is known to be a real
  // member of an object.
  if (!value->is_object() || access == value->end() || !access->is_string()) return fail("Invalid refresh response");
  // Starting from a copy keeps `api_base` and `user_id`, which the reply is not asked for, and
  // keeps the old refresh token when the reply names no new one.
  SessionData fresh = from;
  fresh.access_token = access->get<std::string>();
  if (auto refresh = value->find("refreshToken"); refresh != value->end() && refresh->is_string())
    fresh.refresh_token = refresh->get<std::string>();
  return fresh;
}

// Offers `session_` as the refused pair. If two pipelines hold token A and the first exchanges it
// for B, the second receives B with `refreshed_here` false and announces nothing. On failure
// `session_` stays as it was.
Result<void> Pipeline::refresh_token() {
  bool refreshed_here = true;
  if (shared_) {
    // One exchange at a time for the whole process; a newer pair is taken as it is.
    auto renewed = shared_->renew(session_, [this](const SessionData& from) { return exchange_refresh_token(from); });
    if (!renewed) return fail(renewed.error());
    // Adopted even when another caller made the pair, since the next request reads its token from
    // here.
    session_ = renewed->session;
    refreshed_here = renewed->refreshed_here;
  } else {
    auto fresh = exchange_refresh_token(session_);
    if (!fresh) return fail(fresh.error());
    session_ = *fresh;
  }
  // Only the caller that made the pair announces it, and only while it is the current
  // one (a later refresh may have replaced it already).
  if (app_ && refreshed_here && (!shared_ || shared_->get() == session_)) {
    try {
      app_->emit_event("session://tokens-refreshed",
                       json{{"accessToken", session_.access_token}, {"refreshToken", session_.refresh_token}});
    } catch (...) {
      // The page may be gone; the tokens are stored all the same.
    }
  }
  return {};
}

Result<SessionData> refresh_page_session(const SessionData& held, const std::shared_ptr<ApiSession>& shared) {
  auto pipeline = Pipeline::create(held);
  if (!pipeline) return fail(pipeline.error());
  // Captures the local pipeline by reference, which holds because the exchange runs on this thread
  // before `refresh_for` returns. Calling the exchange itself, not `refresh_token`, means no event
  // is emitted; the page gets the pair as the return value.
  auto exchange = [&](const SessionData& from) { return pipeline->exchange_refresh_token(from); };
  if (!shared) return exchange(held);
  return shared->refresh_for(held, exchange);
}

Result<VerifyResult> Pipeline::get_verify(const std::string& recording_id) {
  HttpClient::Request req{"GET", endpoint("/api/desktop/recordings/" + recording_id + "/verify-upload"),
                    desktop_headers(session_.access_token)};
  auto out = http_->perform(req);
  if (out.code != CURLE_OK) return fail(out.error);
  // `process_job` searches the error text for "401" to decide whether to refresh and ask again, so
  // that number must stay in the message.
  if (out.status == 401) return fail("401 unauthorized");
  if (!is_success(out.status)) return fail("Verify failed (" + status_text(out.status) + ")");
  json value;
  try {
    value = json::parse(out.body);
  } catch (const std::exception& e) {
    return fail(decode_error(e));
  }
  // Fields that are absent or of the wrong type keep their defaults, which ask for the most work.
  // A reply of `{}` leads to a full upload; one with only `needsUpload` false still leads to a
  // finalize.
  VerifyResult result;
  if (value.is_object()) {
    if (auto it = value.find("needsUpload"); it != value.end() && it->is_boolean()) result.needs_upload = it->get<bool>();
    if (auto it = value.find("needsFinalize"); it != value.end() && it->is_boolean())
      result.needs_finalize = it->get<bool>();
    if (auto it = value.find("driveFileId"); it != value.end() && it->is_string())
      result.drive_file_id = it->get<std::string>();
  }
  return result;
}

// Only success or failure counts here; the reply body is not read. `process_job` skips this call
// for a job whose duration is zero.
Result<void> Pipeline::stage_recording(const std::string& recording_id, const UploadJob& job) {
  json body{{"durationSeconds", job.duration_seconds}, {"endedAt", job.ended_at}, {"fileSizeBytes", job.file_size_bytes}};
  auto r = service_post(endpoint("/api/desktop/recordings/" + recording_id + "/stage"), body);
  if (!r) return fail(r.error());
  return {};
}

namespace {
// Both registration calls expect the id as text under `recording.id`. A numeric or absent id fails
// with `missing`, while a body that is not JSON fails with the parser's error instead.
Result<std::string> recording_id_of(const std::string& body, const char* missing) {
  json value;
  try {
    value = json::parse(body);
  } catch (const std::exception& e) {
    return fail(decode_error(e));
  }
  const json* id = find_path(value, {"recording", "id"});
  if (!id || !id->is_string()) return fail(missing);
  return id->get<std::string>();
}
}  // namespace

Result<std::string> Pipeline::create_recording(const UploadJob& job) {
  json body{{"desktopJobId", job.id},       {"durationSeconds", job.duration_seconds},
            {"endedAt", job.ended_at},      {"fileSizeBytes", job.file_size_bytes},
            {"shiftId", optional_text(job.shift_id)}, {"startedAt", job.started_at},
            {"title", job.label}};
  auto r = service_post(endpoint("/api/desktop/recordings"), body);
  if (!r) return fail(r.error());
  return recording_id_of(r->body, "Create recording returned no id");
}

Result<std::string> Pipeline::register_segment(const UploadJob& job, std::uint32_t segment_index,
                                               const std::optional<std::string>& session_recording_id) {
  json body{{"desktopJobId", job.id},       {"durationSeconds", job.duration_seconds},
            {"endedAt", job.ended_at},      {"fileSizeBytes", job.file_size_bytes},
            {"segmentIndex", segment_index}, {"shiftId", optional_text(job.shift_id)},
            {"startedAt", job.started_at}};
  // Left out entirely when there is no session recording, unlike `shiftId`, which is sent as null.
  if (session_recording_id) body["sessionRecordingId"] = *session_recording_id;
  auto r = service_post(endpoint("/api/desktop/recordings/register-segment"), body);
  if (!r) return fail(r.error());
  return recording_id_of(r->body, "Register segment returned no id");
}

// Returns the address that the Drive transfer sends to. `process_job` saves it with the time it
// was obtained, so a later run can continue the same upload.
Result<std::string> Pipeline::start_upload_session(const std::string& recording_id, const UploadJob& job) {
  json body{{"fileName", "korvelle-" + recording_id + ".mp4"},
            {"fileSize", job.file_size_bytes},
            {"mimeType", job.mime_type}};
  auto r = service_post(endpoint("/api/desktop/recordings/" + recording_id + "/upload-session"), body);
  if (!r) return fail(r.error());
  json value;
  try {
    value = json::parse(r->body);
  } catch (const std::exception& e) {
    return fail(decode_error(e));
  }
  const json* url = find_path(value, {"uploadUrl"});
  if (!url || !url->is_string()) return fail("No upload URL returned");
  return url->get<std::string>();
}

// Needed both after a transfer and when verify reports the file as present but not finalized. The
// last two parameters have the same type, so swapping bytes and seconds would still compile.
Result<void> Pipeline::finalize(const std::string& recording_id, const std::string& drive_file_id,
                                std::uint64_t file_size_bytes, std::uint64_t duration_seconds) {
  json body{{"driveFileId", drive_file_id}, {"durationSeconds", duration_seconds}, {"fileSizeBytes", file_size_bytes}};
  auto r = service_post(endpoint("/api/desktop/recordings/" + recording_id + "/finalize"), body);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace korvelle::upload
