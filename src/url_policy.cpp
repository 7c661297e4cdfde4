#include "url_policy.h"

#include <cctype>

namespace korvelle {

std::optional<std::string> check_openable_url(const std::string& url) {
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::string scheme;
  std::size_t i = 0;
  for (; i < url.size() && url[i] != ':'; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool fits = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!fits || c >= 0x80) break;
    scheme += static_cast<char>(std::tolower(c));
  }
  const bool has_scheme = i < url.size() && url[i] == ':' && !scheme.empty();
  if (has_scheme && (scheme == "https" || scheme == "http" || scheme == "mailto")) return std::nullopt;
  return "Only web (https, http) and e-mail (mailto) addresses can be opened.";
}

}  // namespace korvelle
