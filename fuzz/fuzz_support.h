#pragma once
// Shared by the fuzz targets: a private folder for the run and a hard stop that makes
// libFuzzer keep the input when a property does not hold.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace korvelle::fuzzing {

// A folder of this process under the temporary directory, made at first use. The
// harnesses write their fixtures there and nowhere else.
inline const std::filesystem::path& sandbox() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("korvelle-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace korvelle::fuzzing
