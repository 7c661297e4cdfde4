#include "idle_probe.h"

namespace korvelle::idle_probe {

namespace {

constexpr std::string_view kKey = "CGSSessionScreenIsLocked";

// The value written after the key on its line: `"Key" = Yes` at the top level of the
// listing, `"Key"=Yes` inside the compact IOConsoleUsers dictionary.
bool key_says_yes(std::string_view line, std::size_t key_at) {
  std::size_t i = key_at + kKey.size();
  if (i < line.size() && line[i] == '"') ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '=') return false;
  ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i).starts_with("Yes");
}

}  // namespace

bool ioreg_says_locked(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto at = line.find(kKey); at != std::string_view::npos) return key_says_yes(line, at);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace korvelle::idle_probe
