#pragma once
// base58btc (the Bitcoin alphabet), the text form of peer ids. Each leading zero byte is
// written as a leading '1'.

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p {

std::string base58_encode(std::span<const std::uint8_t> bytes);

// Refuses any character outside the alphabet (including blanks). "" decodes to no bytes.
Result<std::vector<std::uint8_t>, std::string> base58_decode(std::string_view text);

}  // namespace quibex::p2p
