#pragma once
// JSON reading that refuses a key given twice in one object.
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvelle::jsonx {

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses `text`; throws JsonError ("duplicate field `k`", or the parser's text) on
// malformed JSON, invalid UTF-8 or a duplicated key at any depth.
nlohmann::ordered_json parse_strict(std::string_view text);

// The JSON type name used in error texts ("string", "boolean", "null", ...).
std::string type_name(const nlohmann::ordered_json& value);

}  // namespace korvelle::jsonx
