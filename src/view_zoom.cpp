#include "view_zoom.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "session_store.h"

namespace korvelle::view_zoom {

namespace {

// The browser's usual steps, so each press changes the size by a similar share.
constexpr std::array<double, 13> kSteps = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Factors this close count as the same step (a kept 0.67 read back as 0.6699…).
constexpr double kSame = 0.005;

}  // namespace

double zoom_in(double current) {
  for (double step : kSteps)
    if (step > current + kSame) return step;
  return kMax;
}

double zoom_out(double current) {
  for (auto it = kSteps.rbegin(); it != kSteps.rend(); ++it)
    if (*it < current - kSame) return *it;
  return kMin;
}

std::optional<double> parse(std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  double value = 0;
  const auto* end = trimmed.data() + trimmed.size();
  auto [ptr, ec] = std::from_chars(trimmed.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  if (value < kMin - kSame || value > kMax + kSame) return std::nullopt;
  return std::clamp(value, kMin, kMax);
}

double load(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return kDefault;
  return parse(*text).value_or(kDefault);
}

MaybeError save(const std::filesystem::path& file, double factor) {
  // to_chars, not printf: the shell runs in the user's locale, whose decimal point may
  // be a comma.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, std::clamp(factor, kMin, kMax), std::chars_format::fixed, 2);
  if (ec != std::errc()) return "the zoom factor cannot be written";
  *end++ = '\n';
  return write_file_atomic(file, std::string(text, end), 0644);
}

}  // namespace korvelle::view_zoom
