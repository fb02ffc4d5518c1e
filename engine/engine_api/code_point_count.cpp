/*
 * Counts one per step through the text, where a step is a decoded sequence or a single undecodable
 * byte, so the walk always advances and ends.
 */
#include "engine/engine_api/code_point_count.hpp"

#include "common/utf8.hpp"

namespace quibex::engine {

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const auto sequence = decode_utf8_at(text, pos);
    // For "a", "é" and a stray 0xFF, the steps are 1, 2 and 1 bytes: 4 bytes count as 3.
    pos += sequence ? sequence->length : 1;
  }
  return count;
}

}  // namespace quibex::engine
