#include "pipeline.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <strings.h>
#include <unistd.h>

#include <curl/curl.h>

#include "../fs_util.h"
#include "text_util.h"
#include "transfer_policy.h"

namespace korvelle::upload {

using nlohmann::json;
using nlohmann::ordered_json;

// --- HTTP ----------------------------------------------------------------------------

// One libcurl easy handle. Options are reset before every request (so no header of one
// request can leak into the next, e.g. the bearer token into a Drive request), while
// the handle keeps its open connections for the following requests.
class HttpClient {
 public:
  CURL* handle = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  struct Request {
    const char* method = "GET";
    std::string url;
    std::vector<std::string> headers;
    const char* body = nullptr;  // sent when not null
    std::size_t body_size = 0;
    // Or a body streamed from `body_fd` (`body_size` bytes from `body_offset`).
    int body_fd = -1;
    std::uint64_t body_offset = 0;
  };

  struct Outcome {
    CURLcode code = CURLE_OK;
    long status = 0;  // 0 when no answer arrived
    std::string body;
    std::string error;  // the library's text when `code` is not CURLE_OK
    std::string read_error;  // set when reading a streamed body failed
    std::optional<std::string> range;  // the answer's "Range" header, when it has one
  };

  struct FileBody {
    int fd;
    std::uint64_t offset;
    std::uint64_t left;
    std::string* error;
  };

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<FileBody*>(user);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, body->left));
    if (want == 0) return 0;
    for (;;) {
      ssize_t n = ::pread(body->fd, buffer, want, static_cast<off_t>(body->offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *body->error = os_error_text(errno);
        return CURL_READFUNC_ABORT;
      }
      if (n == 0) {
        *body->error = "Unexpected end of file: the recording is shorter than its recorded size";
        return CURL_READFUNC_ABORT;
      }
      body->offset += static_cast<std::uint64_t>(n);
      body->left -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

  static Result<std::unique_ptr<HttpClient>> create() {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return fail(curl_easy_strerror(global));
    auto http = std::make_unique<HttpClient>();
    http->handle = curl_easy_init();
    if (!http->handle) return fail("failed to initialise the HTTP client");
    return http;
  }

  ~HttpClient() {
    if (handle) curl_easy_cleanup(handle);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  // Keeps the "Range" header of the final answer (a status line starts each answer).
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* range = static_cast<std::optional<std::string>*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) range->reset();
    constexpr std::string_view name = "Range:";
    if (line.size() >= name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      line.remove_prefix(name.size());
      const auto first = line.find_first_not_of(" \t");
      const auto last = line.find_last_not_of(" \t\r\n");
      *range = first == std::string_view::npos ? std::string() : std::string(line.substr(first, last - first + 1));
    }
    return size * count;
  }

  Outcome perform(const Request& req) {
    Outcome out;
    // Refused before anything is sent: an address other than https (or http to this
    // computer), or a header value with a line break.
    auto scheme = check_transfer_url(req.url);
    auto headers_ok = scheme ? check_header_lines(req.headers) : Result<void>{};
    if (!scheme || !headers_ok) {
      out.code = CURLE_UNSUPPORTED_PROTOCOL;
      out.error = !scheme ? scheme.error() : headers_ok.error();
      return out;
    }
    curl_easy_reset(handle);
    errbuf[0] = '\0';
    curl_slist* list = nullptr;
    for (const auto& h : req.headers) list = curl_slist_append(list, h.c_str());
    // No "Expect: 100-continue" round trip before request bodies.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(handle, CURLOPT_URL, req.url.c_str());
    // The library itself holds to the scheme just checked, and would follow a redirect
    // (none is followed today) only to https.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, scheme->c_str());
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS, *scheme == "https" ? CURLPROTO_HTTPS : CURLPROTO_HTTP);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTPS);
#endif
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HttpClient::on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HttpClient::on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &out.range);
    FileBody file_body{req.body_fd, req.body_offset, req.body_size, &out.read_error};
    if (req.body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, req.body);
    } else if (req.body_fd >= 0) {
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, &HttpClient::on_read);
      curl_easy_setopt(handle, CURLOPT_READDATA, &file_body);
      curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    }
    if (std::string_view(req.method) != "GET" && std::string_view(req.method) != "POST")
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, req.method);
    out.code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    if (out.code != CURLE_OK) {
      out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(out.code));
      if (!out.error.empty() && out.error.back() == '\n') out.error.pop_back();
    }
    return out;
  }
};

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

// The reader quotes the bytes it stopped at, which need not be UTF-8.
std::string decode_error(const std::exception& e) {
  return lossy_utf8(std::string("error decoding response body: ") + e.what());
}

const json* find_path(const json& v, std::initializer_list<const char*> keys) {
  const json* cur = &v;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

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
  return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

std::string parse_api_error(std::string_view body) {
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
  localtime_r(&t, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  const long offset_minutes = -(local.tm_gmtoff / 60);
  return {"Authorization: Bearer " + access_token, std::string("X-Client-Local-Date: ") + date,
          "X-Client-Local-Minutes: " + std::to_string(local.tm_hour * 60 + local.tm_min),
          "X-Client-Timezone-Offset: " + std::to_string(offset_minutes)};
}

// --- Pipeline ------------------------------------------------------------------------

Pipeline::Pipeline(SessionData session, AppPtr app, std::shared_ptr<ApiSession> shared, std::unique_ptr<HttpClient> http)
    : app_(std::move(app)), session_(std::move(session)), http_(std::move(http)), shared_(std::move(shared)) {}
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&&) noexcept = default;
Pipeline::~Pipeline() = default;

Result<Pipeline> Pipeline::create(SessionData session, AppPtr app, std::shared_ptr<ApiSession> shared) {
  auto http = HttpClient::create();
  if (!http) return fail(http.error());
  return Pipeline(std::move(session), std::move(app), std::move(shared), std::move(*http));
}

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

Result<HttpResponse> Pipeline::service_post(const std::string& url, const ordered_json& body) {
  const std::string text = body.dump();
  for (int refreshes = 0;; ++refreshes) {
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

Result<void> Pipeline::refresh_token() {
  const std::string body = json{{"refreshToken", session_.refresh_token}}.dump();
  HttpClient::Request req{"POST", endpoint("/api/desktop/auth/refresh"), {"Content-Type: application/json"}, body.data(),
                    body.size()};
  auto out = http_->perform(req);
  if (out.code != CURLE_OK) return fail(out.error);
  if (!is_success(out.status)) return fail("Session expired. Sign in again.");
  auto value = decode(out.body);
  if (!value) return fail(value.error());
  auto access = value->is_object() ? value->find("accessToken") : value->end();
  if (!value->is_object() || access == value->end() || !access->is_string()) return fail("Invalid refresh response");
  session_.access_token = access->get<std::string>();
  if (auto refresh = value->find("refreshToken"); refresh != value->end() && refresh->is_string())
    session_.refresh_token = refresh->get<std::string>();
  if (shared_) shared_->set(session_);
  if (app_) {
    try {
      app_->emit_event("session://tokens-refreshed",
                       json{{"accessToken", session_.access_token}, {"refreshToken", session_.refresh_token}});
    } catch (...) {
      // The page may be gone; the tokens are stored all the same.
    }
  }
  return {};
}

Result<VerifyResult> Pipeline::get_verify(const std::string& recording_id) {
  HttpClient::Request req{"GET", endpoint("/api/desktop/recordings/" + recording_id + "/verify-upload"),
                    desktop_headers(session_.access_token)};
  auto out = http_->perform(req);
  if (out.code != CURLE_OK) return fail(out.error);
  if (out.status == 401) return fail("401 unauthorized");
  if (!is_success(out.status)) return fail("Verify failed (" + status_text(out.status) + ")");
  json value;
  try {
    value = json::parse(out.body);
  } catch (const std::exception& e) {
    return fail(decode_error(e));
  }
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

Result<void> Pipeline::stage_recording(const std::string& recording_id, const UploadJob& job) {
  json body{{"durationSeconds", job.duration_seconds}, {"endedAt", job.ended_at}, {"fileSizeBytes", job.file_size_bytes}};
  auto r = service_post(endpoint("/api/desktop/recordings/" + recording_id + "/stage"), body);
  if (!r) return fail(r.error());
  return {};
}

namespace {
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
  if (session_recording_id) body["sessionRecordingId"] = *session_recording_id;
  auto r = service_post(endpoint("/api/desktop/recordings/register-segment"), body);
  if (!r) return fail(r.error());
  return recording_id_of(r->body, "Register segment returned no id");
}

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

Result<void> Pipeline::finalize(const std::string& recording_id, const std::string& drive_file_id,
                                std::uint64_t file_size_bytes, std::uint64_t duration_seconds) {
  json body{{"driveFileId", drive_file_id}, {"durationSeconds", duration_seconds}, {"fileSizeBytes", file_size_bytes}};
  auto r = service_post(endpoint("/api/desktop/recordings/" + recording_id + "/finalize"), body);
  if (!r) return fail(r.error());
  return {};
}

// --- Drive transfer ------------------------------------------------------------------

namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), errno_(errno) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  int open_errno() const { return errno_; }
  int fd() const { return fd_; }

  // Fails with the reader's text when the file holds fewer than `end` bytes.
  Result<void> check_holds(std::uint64_t end) const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
    if (static_cast<std::uint64_t>(st.st_size) < end)
      return fail("Unexpected end of file: the recording is shorter than its recorded size");
    return {};
  }

  // Fills `length` bytes of `buf` from `offset`; an error text when the file is shorter.
  Result<void> read_exact(char* buf, std::size_t length, std::uint64_t offset) const {
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd_, buf + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) return fail("Unexpected end of file: the recording is shorter than its recorded size");
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  int errno_;
};

// The bytes Drive keeps of an upload, from a 308 answer's "Range: bytes=0-{last}".
// No header means nothing is kept yet. More than `most` bytes cannot be kept.
Result<std::uint64_t> persisted_bytes(const std::optional<std::string>& range, std::uint64_t most) {
  if (!range) return std::uint64_t{0};
  constexpr std::string_view prefix = "bytes=0-";
  const std::string_view value = *range;
  std::uint64_t last = 0;
  const char* digits = value.data() + std::min(prefix.size(), value.size());
  const auto [end, ec] = std::from_chars(digits, value.data() + value.size(), last);
  if (!value.starts_with(prefix) || ec != std::errc() || end != value.data() + value.size() || last >= most)
    return fail("Drive answered with an invalid Range: " + first_chars(lossy_utf8(value), 100));
  return last + 1;
}

// What one Drive answer (to a chunk or to a status query) says about the upload:
// the file id once it is complete, else how many bytes Drive keeps.
struct DriveStanding {
  std::optional<std::string> file_id;
  std::uint64_t persisted = 0;
};

Result<DriveStanding> read_drive_answer(const HttpClient::Outcome& out, std::uint64_t most) {
  if (!out.read_error.empty()) return fail(out.read_error);
  if (out.code != CURLE_OK) return fail("Drive upload network error: " + out.error);
  if (is_success(out.status)) {
    json value;
    try {
      value = json::parse(out.body);
    } catch (const std::exception& e) {
      return fail(decode_error(e));
    }
    const json* id = find_path(value, {"id"});
    if (!id || !id->is_string()) return fail("Drive upload finished without file id");
    return DriveStanding{id->get<std::string>(), 0};
  }
  if (out.status == 308) {
    auto persisted = persisted_bytes(out.range, most);
    if (!persisted) return fail(persisted.error());
    return DriveStanding{std::nullopt, *persisted};
  }
  if (out.status == 403 || out.status == 404 || out.status == 410) return fail("UPLOAD_URL_EXPIRED");
  return fail("Drive upload failed (" + status_text(out.status) + "): " + lossy_utf8(out.body));
}

void set_transferred(UploadJob& job, std::uint64_t bytes) {
  job.bytes_uploaded = bytes;
  const double pct = std::round(static_cast<double>(bytes) / static_cast<double>(job.file_size_bytes) * 100.0);
  job.percent = static_cast<std::uint8_t>(std::min(99.0, pct));
}

}  // namespace

Result<std::optional<std::string>> Pipeline::drive_upload_status(UploadJob& job) {
  if (!job.upload_url) return fail("Missing upload URL");
  const std::uint64_t total = job.file_size_bytes;
  if (total == 0) return fail("Upload did not complete");
  // An empty PUT naming only the total size: Drive answers where the upload stands.
  static const char kEmpty[] = "";
  HttpClient::Request req{"PUT", *job.upload_url,
                          {"Content-Type:", "Content-Range: bytes */" + std::to_string(total)}, kEmpty, 0};
  auto answer = read_drive_answer(http_->perform(req), total);
  if (!answer) return fail(answer.error());
  if (answer->file_id) {
    job.bytes_uploaded = total;
    job.percent = 100;
    return answer->file_id;
  }
  if (answer->persisted >= total) return fail("Upload did not complete");
  set_transferred(job, answer->persisted);
  return std::optional<std::string>();
}

Result<std::string> Pipeline::upload_to_drive(UploadJob& job) {
  if (!job.upload_url) return fail("Missing upload URL");
  const std::uint64_t total = job.file_size_bytes;
  if (total >= 1 && job.bytes_uploaded >= total) {
    if (job.drive_file_id) return *job.drive_file_id;
    return fail("Upload complete but no drive file id");
  }
  ReadOnlyFile file(job.local_path);
  if (!file.ok()) return fail(os_error_text(file.open_errno()));
  if (job.bytes_uploaded >= total) return fail("Upload did not complete");

  int stalled = 0;
  for (;;) {
    const std::uint64_t start = job.bytes_uploaded;
    const std::uint64_t length = std::min(total - start, kChunkSize);
    const std::uint64_t end = start + length - 1;
    if (auto r = file.check_holds(end + 1); !r) return fail(r.error());

    // The chunk is streamed from the file as it is sent, so memory stays at the
    // transfer buffer whatever the chunk and file size. Only Drive's own headers: no
    // bearer token, no X-Client headers.
    HttpClient::Request req;
    req.method = "PUT";
    req.url = *job.upload_url;
    req.headers = {"Content-Type: " + job.mime_type, "Content-Length: " + std::to_string(length),
                   "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                       std::to_string(total)};
    req.body_fd = file.fd();
    req.body_offset = start;
    req.body_size = static_cast<std::size_t>(length);
    auto answer = read_drive_answer(http_->perform(req), end + 1);
    if (!answer) return fail(answer.error());
    if (answer->file_id) {
      job.bytes_uploaded = total;
      job.percent = 100;
      return *answer->file_id;
    }
    // 308: the next chunk starts where Drive's kept bytes end, which may be short of
    // what was sent (or even nothing).
    set_transferred(job, answer->persisted);
    if (job.bytes_uploaded >= total) return fail("Upload did not complete");
    stalled = answer->persisted > start ? 0 : stalled + 1;
    if (stalled >= kMaxStalledChunks)
      return fail("Drive kept none of the last " + std::to_string(kMaxStalledChunks) + " chunks sent");
  }
}

// --- One-request upload of a temporary recording ---------------------------------------

namespace {

bool is_inside(const std::filesystem::path& dir, const std::filesystem::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *d != *p) return false;
  }
  return p != path.end();
}

bool is_recording_name(const std::string& name) {
  return is_valid_utf8(name) && name.size() >= 13 && name.starts_with("korvelle-") && name.ends_with(".mp4");
}

}  // namespace

Result<DriveUploadResult> upload_file_to_drive(const std::filesystem::path& path, const std::string& upload_url,
                                               const std::string& mime_type) {
  namespace fs = std::filesystem;
  // The path comes from the page: resolve "..", "." and symbolic links before checking
  // that it stays inside the temporary folder.
  std::error_code ec;
  const fs::path temp = fs::canonical(fs::temp_directory_path(ec), ec);
  if (ec || !path.is_absolute()) return fail("Invalid recording path.");
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec || !is_inside(temp, resolved) || !is_recording_name(path.filename().string()) ||
      !is_recording_name(resolved.filename().string()))
    return fail("Invalid recording path.");

  ReadOnlyFile file(resolved.string());
  if (!file.ok()) return fail("Unable to open recording: " + os_error_text(file.open_errno()));
  struct stat st{};
  std::string bytes;
  if (::stat(resolved.c_str(), &st) != 0) return fail("Unable to read recording: " + os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("Unable to read recording: " + os_error_text(EISDIR));
  bytes.resize(static_cast<std::size_t>(st.st_size));
  if (!bytes.empty()) {
    if (auto r = file.read_exact(bytes.data(), bytes.size(), 0); !r) return fail("Unable to read recording: " + r.error());
  }
  if (bytes.empty()) return fail("Recording file is empty.");

  auto http = HttpClient::create();
  if (!http) return fail("Unable to create HTTP client: " + http.error());
  HttpClient::Request req{"PUT",
                              upload_url,
                              {"Content-Type: " + mime_type, "Content-Length: " + std::to_string(bytes.size())},
                              bytes.data(),
                              bytes.size()};
  auto out = (*http)->perform(req);
  if (out.code != CURLE_OK) {
    if (out.status != 0) return fail("Drive upload response error: " + out.error);
    return fail("Drive upload network error: " + out.error);
  }
  if (!is_success(out.status))
    return fail("Drive upload failed (" + status_text(out.status) + "): " + first_chars(out.body, 300));
  auto value = json::parse(out.body, nullptr, false);
  if (value.is_discarded()) return fail("Drive upload returned an invalid response.");
  const json* id = find_path(value, {"id"});
  if (!id || !id->is_string()) return fail("Drive upload finished without a file id.");
  return DriveUploadResult{id->get<std::string>()};
}

}  // namespace korvelle::upload
