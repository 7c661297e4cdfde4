#pragma once
// A value or a human-readable error text.
#include <expected>
#include <string>

namespace korvelle {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace korvelle
