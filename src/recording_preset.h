#pragma once
// Capture parameters the page may pass to start a recording.
#include <cstdint>

#include <nlohmann/json.hpp>

namespace korvelle {

struct RecordingPresetInput {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  double fps = 5.0;
  std::uint32_t crf = 28;

  // An object with the four keys (others ignored) or an array of exactly four
  // values in the order width, height, fps, crf. Throws std::invalid_argument
  // with the reason otherwise.
  static RecordingPresetInput from_json(const nlohmann::ordered_json& value);
};

// The built-in preset answered by `get_recording_preset`, keys sorted.
nlohmann::json builtin_recording_preset();

}  // namespace korvelle
