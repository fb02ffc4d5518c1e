#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks. The decoder takes
// exactly what the encoder writes and nothing else.

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::engine {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace quibex::engine
