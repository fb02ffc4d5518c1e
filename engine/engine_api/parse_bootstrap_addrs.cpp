/*
 * Splits a comma-separated list into trimmed, non-empty texts: " a, ,b " gives "a" and "b".
 * Trimming works on whole UTF-8 sequences, so it never cuts a character in half.
 */
#include "engine/engine_api/parse_bootstrap_addrs.hpp"

#include "common/utf8.hpp"

namespace quibex::engine {

namespace {

// An ill-formed byte ends the trimming and stays in the piece.
std::string_view trim_front(std::string_view text) {
  while (!text.empty()) {
    const auto sequence = decode_utf8_at(text, 0);
    if (!sequence || !is_unicode_white_space(sequence->code_point)) break;
    text.remove_prefix(sequence->length);
  }
  return text;
}

std::string_view trim_back(std::string_view text) {
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto sequence = decode_utf8_at(text, start);
    // The sequence must end exactly at the end of the text; otherwise stray continuation bytes
    // follow it, and removing its length would cut the wrong bytes.
    if (!sequence || start + sequence->length != text.size() || !is_unicode_white_space(sequence->code_point)) break;
    text.remove_suffix(sequence->length);
  }
  return text;
}

}  // namespace

std::vector<std::string> parse_bootstrap_addrs(std::string_view text) {
  std::vector<std::string> addresses;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma, substr takes all that remains, so the last piece is handled like the
    // others.
    const auto piece = trim_back(trim_front(text.substr(0, comma)));
    if (!piece.empty()) addresses.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return addresses;
}

}  // namespace quibex::engine
