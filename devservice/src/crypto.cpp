/*
 * Wraps OpenSSL for SHA-256 digests, random tokens and password records. A digest runs from
 * new_sha256() through EVP_DigestUpdate to finish(), which returns it as hex. A password record
 * carries its own iteration count and salt, so verify_password() can repeat the derivation that
 * hash_password() did and compare the results. The functions share no state of their own.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace devservice::crypto {
namespace {

// Applies to new records. verify_password() takes the count from the stored record, so changing
// this value leaves older records usable.
constexpr int kPbkdf2Iterations = 20000;
// Length of the derived key, and the length a stored hash must have. Records made with another
// length would no longer match.
constexpr std::size_t kHashBytes = 32;

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xa7 gives 'a', then '7'.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// Reads both letter cases. Returns false on an odd length or a character that is not a hex digit,
// and `out` may then hold the bytes before the bad pair. Empty input succeeds with an empty `out`.
bool from_hex(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

// Lets unique_ptr free the context, also when an exception leaves the function that holds it.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx new_sha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return ctx;
}

// Ends the digest, so `ctx` cannot take more data afterwards. OpenSSL sets `size` to 32 for
// SHA-256, which gives 64 hex characters.
std::string finish(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(digest.data(), size);
}

std::vector<unsigned char> pbkdf2(std::string_view password,
                                  const std::vector<unsigned char>& salt,
                                  int iterations) {
  std::vector<unsigned char> out(kHashBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  auto ctx = new_sha256();
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return finish(ctx.get());
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  auto ctx = new_sha256();
  std::vector<char> buffer(1 << 20);
  // The last read usually comes up short and sets the fail state, yet gcount() still tells how
  // much arrived, so that block is hashed before the loop ends. A file of 1.5 MiB goes in as 1 MiB
  // and then 512 KiB.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = in.gcount();
    if (got > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  // Reaching the end also stops the loop; bad() singles out a real read error, which would
  // otherwise yield the hash of a partial file.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return finish(ctx.get());
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return to_hex(buf.data(), buf.size());
}

// 32 random bytes, so 64 characters.
std::string new_token() { return random_hex(32); }

std::string hash_password(std::string_view password) {
  // A new salt for each call, so the same password gives a different record each time.
  std::vector<unsigned char> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("random generator failed");
  }
  auto hash = pbkdf2(password, salt, kPbkdf2Iterations);
  return "pbkdf2-sha256$" + std::to_string(kPbkdf2Iterations) + "$" +
         to_hex(salt.data(), salt.size()) + "$" + to_hex(hash.data(), hash.size());
}

bool verify_password(std::string_view password, std::string_view stored) {
  constexpr std::string_view kPrefix = "pbkdf2-sha256$";
  if (!stored.starts_with(kPrefix)) return false;
  stored.remove_prefix(kPrefix.size());
  auto first = stored.find('$');
  if (first == std::string_view::npos) return false;
  auto second = stored.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  int iterations = 0;
  // The size is tested before the multiplication: at 10,000,000 or less, one more digit gives at
  // most 100,000,009, which fits an int.
  for (char c : stored.substr(0, first)) {
    if (c < '0' || c > '9' || iterations > 10'000'000) return false;
    iterations = iterations * 10 + (c - '0');
  }
  // Catches an empty count field as well as a zero.
  if (iterations < 1) return false;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
  // The hash length is checked here because the comparison below reads kHashBytes from both
  // buffers.
  if (!from_hex(stored.substr(first + 1, second - first - 1), salt) ||
      !from_hex(stored.substr(second + 1), expected) || expected.size() != kHashBytes) {
    return false;
  }
  auto actual = pbkdf2(password, salt, iterations);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of the hash matched.
  return CRYPTO_memcmp(actual.data(), expected.data(), kHashBytes) == 0;
}

}  // namespace devservice::crypto
