/*
 * Turns UTF-8 bytes into code points and back. decode_utf8_at takes the payload bits of the lead
 * byte, folds in six bits from each continuation byte and then refuses values that are overlong,
 * surrogates or too large. is_valid_utf8 walks a text by the lengths that it returns. append_utf8
 * goes the other way and checks nothing.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace quibex {

std::optional<Utf8Sequence> decode_utf8_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  std::size_t length;
  std::uint32_t code;
  if (lead < 0x80) {
    return Utf8Sequence{lead, 1};
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // Cannot wrap, since pos is below the size here. It also keeps the reads in the loop within the
  // view.
  if (length > text.size() - pos) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<std::uint8_t>(text[pos + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // For E2 84 AA: 0x2, then (0x2 << 6) | 0x04 = 0x84, then (0x84 << 6) | 0x2A = 0x212A.
    code = (code << 6) | (next & 0x3F);
  }
  // Indexed by length: the least code point that needs that many bytes. C1 81 gives 0x41, below
  // 0x80, so it is overlong.
  static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Utf8Sequence{static_cast<char32_t>(code), length};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto sequence = decode_utf8_at(text, i);
    if (!sequence) return false;
    i += sequence->length;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    // A surrogate would also land here, and decode_utf8_at would refuse the result.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace quibex
