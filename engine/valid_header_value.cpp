/*
 * Checks a text byte by byte; an empty one passes.
 */
#include "engine/valid_header_value.hpp"

#include <algorithm>

namespace quibex::engine {

bool is_valid_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would otherwise compare as negative and be refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

}  // namespace quibex::engine
