#pragma once
// The length of a text as users count it.

#include <cstddef>
#include <string_view>

namespace quibex::engine {

// Code points of a UTF-8 text; each byte that does not belong to a well-formed sequence
// counts as one.
std::size_t code_point_count(std::string_view text);

}  // namespace quibex::engine
