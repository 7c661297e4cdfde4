/*
 * Converts a recording preset from JSON, given either as a four-element array or as an object, and
 * builds the built-in preset. Both shapes go through the same number converters, and the first
 * mismatch throws std::invalid_argument. Only types and the 32-bit range are checked, so a zero
 * width or a negative fps passes.
 */
#include "recording_preset.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "json_util.h"

namespace korvelle {

namespace {

std::uint32_t as_u32(const nlohmann::ordered_json& v) {
  // The library stores integers as signed or unsigned; a non-negative signed one is accepted too.
  // A float such as 28.0 is neither and ends at the type error below.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    throw std::invalid_argument("invalid value: integer `" + std::to_string(n) + "`, expected u32");
  }
  // Only negative integers get here.
  if (v.is_number_integer())
    throw std::invalid_argument("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u32");
  throw std::invalid_argument("invalid type: " + jsonx::type_name(v) + ", expected u32");
}

// Integers count as numbers, so an fps of 5 becomes 5.0.
double as_f64(const nlohmann::ordered_json& v) {
  if (!v.is_number()) throw std::invalid_argument("invalid type: " + jsonx::type_name(v) + ", expected f64");
  return v.get<double>();
}

}  // namespace

RecordingPresetInput RecordingPresetInput::from_json(const nlohmann::ordered_json& value) {
  RecordingPresetInput p;
  if (value.is_array()) {
    if (value.size() != 4)
      throw std::invalid_argument("invalid length " + std::to_string(value.size()) +
                                  ", expected struct RecordingPresetInput with 4 elements");
    // Array elements are positional: width, height, fps, crf.
    p.width = as_u32(value[0]);
    p.height = as_u32(value[1]);
    p.fps = as_f64(value[2]);
    p.crf = as_u32(value[3]);
    return p;
  }
  if (!value.is_object())
    throw std::invalid_argument("invalid type: " + jsonx::type_name(value) + ", expected struct RecordingPresetInput");
  // Returns a reference into value, without copying. A key present with null is found here and
  // then fails in the converter as a wrong type, not as a missing field; unknown keys are ignored.
  auto get = [&](const char* key) -> const nlohmann::ordered_json& {
    auto it = value.find(key);
    if (it == value.end()) throw std::invalid_argument(std::string("missing field `") + key + "`");
    return *it;
  };
  p.width = as_u32(get("width"));
  p.height = as_u32(get("height"));
  p.fps = as_f64(get("fps"));
  p.crf = as_u32(get("crf"));
  return p;
}

nlohmann::json builtin_recording_preset() {
  return nlohmann::json{{"codec", "libx264"}, {"container", "mp4"}, {"crf", 28},   {"fps", 5.0},
                        {"height", 720},      {"id", "korvelle-efficient"}, {"segmentTimeSeconds", 3600}, {"width", 1280}};
}

}  // namespace korvelle
