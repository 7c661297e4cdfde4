// The recording preset from the page: any JSON either reads as a preset or is refused
// with a reason, and a preset that reads always becomes a capture command line inside
// the supported limits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "fuzz_support.h"
#include "json_util.h"
#include "recorder/capture.h"
#include "recording_preset.h"

using namespace korvelle;
using korvelle::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::ordered_json value;
  try {
    value = jsonx::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const jsonx::JsonError&) {
    return 0;
  }
  RecordingPresetInput input;
  try {
    input = RecordingPresetInput::from_json(value);
  } catch (const std::invalid_argument& e) {
    check(*e.what() != '\0', "a refused preset says why");
    return 0;
  }
  const auto p = recorder::effective_preset(input);
  check(p.width >= 640 && p.width <= 3840 && p.height >= 360 && p.height <= 2160, "size within limits");
  check(std::isfinite(p.fps) && p.fps > 0 && p.fps <= 30, "frame rate within limits");
  check(p.crf >= 18 && p.crf <= 40 && p.gop >= 1 && p.gop <= 60, "quality and key-frame interval within limits");
  const auto filter = recorder::video_filter(p);
  check(filter.rfind("fps=", 0) == 0 && filter.find("nan") == std::string::npos, "a usable filter");
  const auto args = recorder::capture_args(recorder::x11grab_input_args(":0", std::nullopt, p.fps), p, "out-%03d.mkv",
                                           recorder::kSegmentSeconds);
  check(args.back() == "out-%03d.mkv", "the output pattern stays the last argument");
  return 0;
}
