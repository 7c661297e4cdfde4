#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace devservice::crypto {

// Lower-case hex SHA-256 of a byte string.
std::string sha256_hex(std::string_view data);

// Lower-case hex SHA-256 of a file's contents, read in blocks.
std::string sha256_file_hex(const std::filesystem::path& path);

// `bytes` random bytes from the OpenSSL generator, as lower-case hex.
std::string random_hex(std::size_t bytes);

// An opaque bearer or refresh token: random, URL-safe.
std::string new_token();

// Salted PBKDF2-HMAC-SHA256 in the form "pbkdf2-sha256$ITER$SALT$HASH".
std::string hash_password(std::string_view password);

// True when `password` matches a value made by hash_password. Malformed
// stored values never match.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace devservice::crypto
