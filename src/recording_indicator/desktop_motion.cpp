/*
 * Turns desktop animation settings into one reduced-motion answer. Preference::hear finds the
 * setting's slot, asks_to_reduce interprets the value by that setting's own rule, and reduce
 * combines the slots, which lets hear report whether the combined answer flipped.
 */
#include "desktop_motion.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace korvelle::recording_indicator::desktop_motion {

namespace {

// A duration factor: a number, or a number written as text ("0", "0.5"); none for
// anything else, a negative factor or one that is not a number.
std::optional<double> factor(const Value& value) {
  double f = 0;
  if (const auto* d = std::get_if<double>(&value)) {
    f = *d;
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    f = static_cast<double>(*i);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    const std::string_view text = *s;
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t");
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    // from_chars skips no leading blanks, hence the trimming above. It stops at the first
    // character it cannot use, so "0.5x" leaves rest short of end and is refused.
    const auto [rest, error] = std::from_chars(begin, end, f);
    if (error != std::errc() || rest != end) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also accepts "inf" and "nan", so parsed text needs this check too.
  if (!std::isfinite(f) || f < 0) return std::nullopt;
  return f;
}

}  // namespace

std::optional<bool> asks_to_reduce(std::string_view name_space, std::string_view key, const Value& value) {
  // Position matters: entry 0 of kSettings is read as a boolean, entry 1 as a factor.
  if (name_space == kSettings[0].name_space && key == kSettings[0].key) {
    if (const auto* enabled = std::get_if<bool>(&value)) return !*enabled;
    return std::nullopt;
  }
  if (name_space == kSettings[1].name_space && key == kSettings[1].key) {
    const auto f = factor(value);
    if (!f) return std::nullopt;
    return *f == 0;
  }
  return std::nullopt;
}

bool Preference::hear(std::string_view name_space, std::string_view key, const Value& value) {
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    if (kSettings[i].name_space != name_space || kSettings[i].key != key) continue;
    const bool before = reduce();
    // An unreadable value clears the slot's earlier answer. If slot 0 is already true, a factor of
    // 0 sets slot 1 yet hear returns false.
    said_[i] = asks_to_reduce(name_space, key, value);
    return reduce() != before;
  }
  return false;
}

bool Preference::reduce() const {
  return std::any_of(said_.begin(), said_.end(), [](const std::optional<bool>& s) { return s.value_or(false); });
}

}  // namespace korvelle::recording_indicator::desktop_motion
