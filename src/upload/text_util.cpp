/*
 * Checks, repairs and shortens UTF-8 text by walking it one sequence at a time. `sequence_length`
 * alone decides what is valid, and the public functions differ only in what they do when it
 * answers 0: refuse, replace, or count one byte as a character.
 */
#include "text_util.h"

namespace korvelle::upload {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Limits for the second byte only. They are narrowed below to refuse overlong forms (after E0
  // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else
    return 0;
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
  // within bounds.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto n = sequence_length(bytes, i);
    if (n == 0) {
      out += "\uFFFD";
      // Moves on by one byte so that a valid character right after a bad byte survives. A cut-off
      // E2 82 thus gives two replacement marks.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    auto n = sequence_length(text, i);
    // An invalid byte counts as one character, matching the single mark `lossy_utf8` puts in its
    // place.
    i += n == 0 ? 1 : n;
  }
  return lossy_utf8(text.substr(0, i));
}

}  // namespace korvelle::upload
