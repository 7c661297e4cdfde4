/*
 * Takes addresses apart by hand to decide what may be opened and which origins the main window
 * accepts. check_openable_url looks at the scheme alone, while origin_of splits an address into
 * scheme, host and port and rebuilds it in one normal form, so that equal origins are equal
 * strings. main_window_origins passes its configured addresses through origin_of to get that form.
 */
#include "url_policy.h"

#include <algorithm>
#include <cctype>

namespace korvelle {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char can hold for bytes from 0x80
  // up, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> check_openable_url(const std::string& url) {
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::string scheme;
  std::size_t i = 0;
  for (; i < url.size() && url[i] != ':'; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool fits = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    // Stopping here leaves i on a character other than ":", so has_scheme is false below; a
    // leading blank stops the loop at i = 0.
    if (!fits || c >= 0x80) break;
    scheme += static_cast<char>(std::tolower(c));
  }
  const bool has_scheme = i < url.size() && url[i] == ':' && !scheme.empty();
  if (has_scheme && (scheme == "https" || scheme == "http" || scheme == "mailto")) return std::nullopt;
  return "Only web (https, http) and e-mail (mailto) addresses can be opened.";
}

std::optional<std::string> origin_of(std::string_view url) {
  const auto separator = url.find("://");
  // Refusing an empty scheme here also makes scheme[0] valid further down.
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, separator);
  const auto scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) || !std::all_of(scheme.begin(), scheme.end(), scheme_char))
    return std::nullopt;
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // An IPv6 host is bracketed; the port follows the last colon outside the brackets.
  const auto host_end = authority.front() == '[' ? authority.find(']') : authority.find(':');
  if (host_end == std::string_view::npos && authority.front() == '[') return std::nullopt;
  // The closing bracket belongs to the host: for "[a:b]:80" host_end is 4, so the host is the
  // first 5 characters and rest is ":80".
  std::string_view host = authority.substr(0, host_end == std::string_view::npos ? authority.size()
                                                                                  : host_end + (authority.front() == '['));
  std::string_view rest = authority.substr(host.size());
  if (host.empty()) return std::nullopt;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\' || c == '%') return std::nullopt;
  }
  std::string port;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    // At most five digits keeps std::stoi in range (99999 at the highest), so it cannot throw. A
    // colon with nothing after it passes and counts as no port.
    if (rest.size() > 5 || !std::all_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    if (!rest.empty() && std::stoi(std::string(rest)) > 65535) return std::nullopt;
    port = std::string(rest);
  }
  const std::string s = lower(scheme);
  if ((s == "http" && port == "80") || (s == "https" && port == "443")) port.clear();
  return s + "://" + lower(host) + (port.empty() ? "" : ":" + port);
}

std::vector<std::string> main_window_origins(std::string_view backend_url, std::string_view google_sign_in_host) {
  std::vector<std::string> origins = {"korvelle://app"};
  // origin_of accepts other schemes too, so the web ones are picked here; its lower-case result
  // makes the plain prefix test enough.
  if (auto backend = origin_of(backend_url); backend && (backend->starts_with("https://") || backend->starts_with("http://")))
    origins.push_back(*backend);
  if (auto google = origin_of("https://" + std::string(google_sign_in_host)); google && !google_sign_in_host.empty())
    origins.push_back(*google);
  return origins;
}

}  // namespace korvelle
