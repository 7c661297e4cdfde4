#include "disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace korvelle::recorder {

namespace fs = std::filesystem;

std::uint64_t estimated_bytes_per_second(const EffectivePreset& preset) {
  const double bits_per_pixel = 0.05 * std::exp2((23.0 - static_cast<double>(preset.crf)) / 6.0);
  const double bits = static_cast<double>(preset.width) * preset.height * preset.fps * bits_per_pixel;
  return static_cast<std::uint64_t>(std::ceil(bits / 8.0));
}

std::uint64_t low_disk_margin(const EffectivePreset& preset, std::uint32_t segment_seconds) {
  const std::uint64_t segments = estimated_bytes_per_second(preset) * segment_seconds * kSegmentsOfRoom;
  return std::max(kMinFreeBytes, segments);
}

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<fs::path> short_of_space(const std::vector<fs::path>& folders, std::uint64_t margin) {
  for (const auto& folder : folders) {
    if (auto free = free_bytes(folder); free && *free < margin) return folder;
  }
  return std::nullopt;
}

bool is_disk_full_error(std::string_view text) {
  static const std::string system_text = std::strerror(ENOSPC);
  return text.find("No space left on device") != std::string_view::npos ||
         text.find(system_text) != std::string_view::npos || text.find("os error 28") != std::string_view::npos ||
         text.find("Disk quota exceeded") != std::string_view::npos;
}

}  // namespace korvelle::recorder
