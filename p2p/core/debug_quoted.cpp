/*
 * Walks the text one UTF-8 sequence at a time, copying printable ones unchanged and escaping the
 * rest, so the result stays on one line.
 */
#include "p2p/core/debug_quoted.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

namespace quibex::p2p {
namespace {

// Tab, carriage return and line feed fall in this range too, so debug_quoted must test for them
// first.
bool is_unprintable(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto sequence = decode_utf8_at(text, pos);
    if (!sequence) {
      // Not text at all: shown as the replacement character, as a lossy reading would.
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so decoding resumes at the very next one and two stray 0xFF bytes
      // give two replacement characters.
      ++pos;
      continue;
    }
    const char32_t c = sequence->code_point;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (is_unprintable(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text, pos, sequence->length);
    }
    pos += sequence->length;
  }
  out += '"';
  return out;
}

}  // namespace quibex::p2p
