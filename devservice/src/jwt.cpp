/*
 * Encodes and decodes base64url text and uses it to sign and check HS256 tokens. Signing joins the
 * encoded header and payload with a dot, computes the HMAC over that text and appends it as the
 * third part. Verifying runs the same HMAC over the received text, so the JSON never has to be
 * serialised again. Nothing is shared between calls except the constant encoded header.
 */
#include "jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

namespace devservice::jwt {
namespace {

// A character's index is its 6-bit value; the ranges in base64url_decode must stay in step with
// this order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the raw digest bytes, not hex; HMAC sets `size` to the digest's real length within the
// larger buffer.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Plain char may be signed; without the cast a byte of 0x80 or more would sign-extend and spoil
  // the neighbouring bits.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for short input. "Man" gives 19,
  // 22, 5, 46, which is "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // Leftover bytes are written without padding: "M" becomes "TQ" and "Ma" becomes "TWE".
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character carries 6 bits, too few for a byte, so no encoding has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '-') d = 62;
    else if (c == '_') d = 63;
    else return std::nullopt;
    // At most 6 bits are pending from earlier characters, so keeping 24 loses nothing still
    // needed.
    v = (v << 6 | static_cast<unsigned>(d)) & 0xffffff;
    bits += 6;
    // "TQ" collects 12 bits: the first 8 give "M" and the last 4 are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xff));
    }
  }
  return out;
}

std::string sign(const nlohmann::json& payload, std::string_view secret) {
  static const std::string kHeader = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signing_input = kHeader + "." + base64url_encode(payload.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

std::optional<nlohmann::json> verify(std::string_view token, std::string_view secret) {
  // Bounds the decoding and hashing work before any of it starts.
  if (token.size() > 16384) return std::nullopt;
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  // Exactly two dots are required, so there are exactly three parts.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto header_text = base64url_decode(token.substr(0, first));
  auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(token.substr(second + 1));
  if (!header_text || !payload_text || !signature) return std::nullopt;
  auto expected = hmac_sha256(secret, token.substr(0, second));
  // The lengths must agree first, since CRYPTO_memcmp reads that many bytes from both sides; its
  // running time does not depend on where they differ.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  // The algorithm is fixed: a token that names another one ("none") is refused
  // even when its last part happens to match.
  auto header = nlohmann::json::parse(*header_text, nullptr, false);
  // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object and
  // so ends here as none.
  if (!header.is_object() || !header.contains("alg") || header["alg"] != "HS256") return std::nullopt;
  auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

}  // namespace devservice::jwt
