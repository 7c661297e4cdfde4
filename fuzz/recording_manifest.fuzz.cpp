// The crash-recovery manifest reader: any bytes in a recording's manifest either read as
// a manifest recovery can act on or fail with a text, and a manifest that reads writes
// back to the same manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "recorder/manifest.h"

using korvelle::fuzzing::check;
using korvelle::recorder::RecordingManifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = RecordingManifest::from_json_text(text);
  if (!manifest) {
    check(!manifest.error().empty(), "a refused manifest says why");
    return 0;
  }
  // What recovery relies on: it computes segment times from the length and looks for
  // segments in an absolute folder only.
  check(manifest->segment_seconds > 0, "a manifest that reads has a segment length");
  check(manifest->segment_dir.is_absolute(), "a manifest that reads names an absolute segment folder");
  auto again = RecordingManifest::from_json_text(manifest->to_json_text());
  check(again.has_value(), "a manifest written back reads again");
  check(*again == *manifest, "a manifest written back reads as the same manifest");
  return 0;
}
