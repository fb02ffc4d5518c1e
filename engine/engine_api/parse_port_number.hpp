#pragma once
// A port number from an environment variable: an optional "+", then one or more ASCII digits
// (leading zeros allowed) worth at most 65535; nothing else, not even white space.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quibex::engine {

std::optional<std::uint16_t> parse_port_number(std::string_view text);

}  // namespace quibex::engine
