#pragma once
// The main window's zoom: the steps Ctrl+= and Ctrl+- move through, and the small file
// that keeps the chosen factor between runs.
#include <filesystem>
#include <optional>
#include <string_view>

#include "fs_util.h"

namespace korvelle::view_zoom {

inline constexpr double kMin = 0.5;
inline constexpr double kMax = 3.0;
inline constexpr double kDefault = 1.0;
inline constexpr const char* kFile = "view-zoom.txt";

// The next step up or down from `current` (any factor, not only a step), within
// kMin..kMax.
double zoom_in(double current);
double zoom_out(double current);

// A factor from its text: a plain decimal number within kMin..kMax, surrounding white
// space allowed; nothing otherwise.
std::optional<double> parse(std::string_view text);

// The kept factor, or kDefault when the file is missing or holds anything else.
double load(const std::filesystem::path& file);
MaybeError save(const std::filesystem::path& file, double factor);

}  // namespace korvelle::view_zoom
