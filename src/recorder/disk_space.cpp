/*
 * Weighs free disk space against what a recording needs and words the result for the user. A
 * preset gives an estimated byte rate, the rate and the segment length give a margin, and the
 * margin is compared with what statvfs reports for the folders in turn, up to the first short one.
 * Stop reasons and error texts are matched by their content.
 */
#include "disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "../upload/text_util.h"

namespace korvelle::recorder {

namespace fs = std::filesystem;

std::uint64_t estimated_bytes_per_second(const EffectivePreset& preset) {
  // CRF 23 gives 0.05 bits per pixel, CRF 17 gives 0.1 and CRF 29 gives 0.025.
  const double bits_per_pixel = 0.05 * std::exp2((23.0 - static_cast<double>(preset.crf)) / 6.0);
  // The leading double keeps the whole product in floating point, clear of integer overflow.
  // 1920x1080 at 30 fps and CRF 23 comes to about 388,800 bytes a second.
  const double bits = static_cast<double>(preset.width) * preset.height * preset.fps * bits_per_pixel;
  return static_cast<std::uint64_t>(std::ceil(bits / 8.0));
}

std::uint64_t low_disk_margin(const EffectivePreset& preset, std::uint32_t segment_seconds) {
  const std::uint64_t segments = estimated_bytes_per_second(preset) * segment_seconds * kSegmentsOfRoom;
  return segments + kReserveBytes;
}

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for the superuser and is counted in units of f_frsize.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<fs::path> short_of_space(const std::vector<fs::path>& folders, std::uint64_t margin) {
  for (const auto& folder : folders) {
    if (auto free = free_bytes(folder); free && *free < margin) return folder;
  }
  return std::nullopt;
}

std::string byte_size_text(std::uint64_t bytes, Rounding rounding) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const auto divide = [rounding](std::uint64_t n, std::uint64_t by) {
    return rounding == Rounding::Up ? n / by + (n % by != 0) : n / by;
  };
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  std::uint64_t scale = 1000;
  for (std::size_t unit = 0;; ++unit, scale *= 1000) {
    const auto tenths = divide(bytes, scale / 10);
    if (tenths < 100)
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
    const auto whole = divide(bytes, scale);
    // Rounding can carry into the next unit: 999,001 bytes rounded up make 1000 KB, so the loop
    // goes on and gives "1.0 MB". The last unit takes any size, which keeps the index inside
    // kUnits.
    if (whole < 1000 || unit + 1 == std::size(kUnits)) return std::to_string(whole) + " " + kUnits[unit];
  }
}

std::string disk_low_start_text(const fs::path& folder, std::uint64_t free, std::uint64_t needed) {
  return "The disk is almost full: " + byte_size_text(free, Rounding::Down) + " free in " + upload::lossy_utf8(folder.native()) +
         ", a recording needs " + byte_size_text(needed, Rounding::Up) + ". Free some space to record.";
}

bool is_disk_full_error(std::string_view text) {
  // strerror follows the locale, so its text may differ from the English one; it is copied once,
  // as its buffer may be reused.
  static const std::string system_text = std::strerror(ENOSPC);
  return text.find("No space left on device") != std::string_view::npos ||
         text.find(system_text) != std::string_view::npos || text.find("os error 28") != std::string_view::npos ||
         text.find("Disk quota exceeded") != std::string_view::npos;
}

const char* stop_notice_body(const char* reason) {
  // A string_view must not be built from a null pointer, so null becomes empty text and gets the
  // "unexpected" body.
  const std::string_view why = reason ? reason : "";
  if (why == kStopReasonDiskFull) return kStopNoticeDiskFullBody;
  if (why == kStopReasonDiskLow) return kStopNoticeDiskLowBody;
  return kStopNoticeUnexpectedBody;
}

}  // namespace korvelle::recorder
