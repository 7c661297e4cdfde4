/*
 * Looks for known software rasterizer names anywhere in the renderer text, ignoring case.
 */
#include "gl_renderer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace korvelle {

bool is_software_gl_renderer(std::string_view renderer) {
  std::string lower(renderer);
  // The unsigned char parameter keeps tolower's argument in its valid range for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "software rasterizer", "swrast", "swiftshader"};
  return std::any_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

}  // namespace korvelle
