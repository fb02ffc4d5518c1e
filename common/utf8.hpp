#pragma once
// UTF-8 validity (shortest forms only, no surrogates, nothing past U+10FFFF) and encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quibex {

struct Utf8Sequence {
  char32_t code_point;
  // Bytes the sequence takes, 1 to 4.
  std::size_t length;
};

// The code point whose encoding starts at `pos`, or nullopt when the bytes there are not a
// well-formed sequence (a reader that goes on skips one byte and tries again).
std::optional<Utf8Sequence> decode_utf8_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The White_Space property of Unicode.
bool is_unicode_white_space(char32_t c);

// Appends the encoding of `code_point`, which must be at most U+10FFFF.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quibex
