#pragma once
// The HTTP side of the service client and the Drive transfer: one libcurl handle, and
// small readers of the answers it brings back. Internal to the upload library.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "../fs_util.h"
#include "../result.h"
#include "pipeline.h"
#include "text_util.h"
#include "transfer_policy.h"

namespace korvelle::upload {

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

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// The reader quotes the bytes it stopped at, which need not be UTF-8.
inline std::string decode_error(const std::exception& e) {
  return lossy_utf8(std::string("error decoding response body: ") + e.what());
}

// The value at `keys` inside nested objects; nothing when a step is missing.
inline const nlohmann::json* find_path(const nlohmann::json& v, std::initializer_list<const char*> keys) {
  const nlohmann::json* cur = &v;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace korvelle::upload
