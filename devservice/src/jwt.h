#pragma once

// Compact JSON Web Tokens signed with HMAC-SHA256 ("HS256"), the form the
// back end's client decodes and the service checks.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace devservice::jwt {

std::string base64url_encode(std::string_view bytes);
// None when `text` holds anything but base64url characters (padding allowed).
std::optional<std::string> base64url_decode(std::string_view text);

// header.payload.signature with the header {"alg":"HS256","typ":"JWT"}.
std::string sign(const nlohmann::json& payload, std::string_view secret);

// The payload of a token whose header names HS256 and whose signature
// matches `secret`; none for anything else. Expiry is left to the caller.
std::optional<nlohmann::json> verify(std::string_view token, std::string_view secret);

}  // namespace devservice::jwt
