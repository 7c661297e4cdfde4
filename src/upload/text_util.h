#pragma once
// UTF-8 helpers for texts that come from the file system or from servers.
#include <string>
#include <string_view>

namespace korvelle::upload {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The first `count` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace korvelle::upload
