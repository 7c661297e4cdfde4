/*
 * Decides whether an address or a set of header lines may be used for a transfer, and sends
 * nothing itself, so a caller has to ask before it starts one. Addresses are split by libcurl's
 * URL parser, then judged by scheme and, for http, by host.
 */
#include "transfer_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace korvelle::upload {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Null stands for a part that is absent or cannot be read. The text is allocated by libcurl, so
// the returned pointer releases it with `curl_free`.
CurlText url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // The C functions below need a terminating NUL, which a `string_view` does not promise.
  const std::string text(host);
  if (::strcasecmp(text.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    // `inet_pton` refuses brackets, so "[::1]" is tried as "::1".
    const std::string inner(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

Result<std::string> check_transfer_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail("Address refused: it could not be read.");
  // The flag lets the parser accept schemes libcurl does not support, so those reach the refusal
  // at the end, which names them. The error text here comes from the error code, without the
  // address.
  if (const auto rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return fail(std::string("Address refused: ") + curl_url_strerror(rc) + ".");
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme) return fail("Address refused: it names no scheme.");
  std::string name = scheme.get();
  // The cast matters: `tolower` is undefined for negative values, which a plain `char` may hold.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "https") return name;
  if (name == "http") {
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (host && is_loopback_host(host.get())) return name;
    return fail("Address refused: http is only allowed to this computer; other hosts need https.");
  }
  return fail("Address refused: " + name + " is not allowed; only https, or http to this computer, may be used.");
}

Result<void> check_header_lines(const std::vector<std::string>& headers) {
  for (const auto& line : headers) {
    if (line.find_first_of("\r\n") == std::string::npos) continue;
    const auto name = line.substr(0, line.find(':'));
    // Cut at the colon, then at the first line break, so the message itself stays on one line: a
    // line "A: x" followed by a break and "B: y" is reported as "A".
    return fail("Header " + name.substr(0, name.find_first_of("\r\n")) +
                " holds a line break and was not sent.");
  }
  return {};
}

}  // namespace korvelle::upload
