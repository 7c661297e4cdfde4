/*
 * Fills 16 bytes from the system's random source, overwrites the six bits that mark version and
 * variant, and writes the result as hex text.
 */
#include "uuid.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "../fs_util.h"

#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

namespace korvelle::upload {

Result<std::string> new_uuid_v4() {
  std::uint8_t b[16];
#if defined(__APPLE__)
  arc4random_buf(b, sizeof b);
#else
  std::size_t got = 0;
  while (got < sizeof b) {
    // May deliver fewer bytes than asked for, so the loop continues from `got` until the buffer is
    // full.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
#endif
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace korvelle::upload
