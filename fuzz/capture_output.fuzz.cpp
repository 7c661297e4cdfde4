// What FFmpeg and xrandr print: the avfoundation device listing, `xrandr --current` and
// FFmpeg's standard error kept as a tail. Any text gives an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "recorder/capture.h"
#include "recorder/ffmpeg.h"
#include "upload/text_util.h"

using namespace korvelle;
using korvelle::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto index = recorder::parse_screen_device_index(text);
  check(!index.empty() && index.find_first_not_of("0123456789") == std::string::npos, "a device index is digits");

  if (auto monitor = recorder::parse_xrandr_monitor(text)) {
    const auto args = recorder::x11grab_input_args(":0", monitor, 5);
    check(args.size() == 10, "a monitor gives a size and an offset");
  }

  // The tail is fed in two pieces, as the pipe delivers them, and stays valid UTF-8.
  std::string tail;
  recorder::append_stderr_tail(tail, text.substr(0, size / 2));
  recorder::append_stderr_tail(tail, text.substr(size / 2));
  check(tail.size() <= recorder::kStderrTailBytes, "the tail keeps its bound");
  check(upload::is_valid_utf8(tail), "the tail is valid UTF-8");
  return 0;
}
