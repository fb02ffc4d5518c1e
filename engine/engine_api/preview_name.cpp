/*
 * Builds the two variable parts of a preview's file name. The title is decoded into code points,
 * forbidden ones are replaced, white space is collapsed, and the result is encoded again up to
 * both limits. The extension comes from a separate table lookup.
 */
#include "engine/engine_api/preview_name.hpp"

#include "common/utf8.hpp"

#include <array>
#include <utility>
#include <vector>

namespace quibex::engine {
namespace {

// Counted in code points, not bytes: 130 two-byte letters are cut to 120, which take 240 bytes.
constexpr std::size_t kMaxNameCharacters = 120;

bool is_forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// The title's characters with the forbidden ones replaced; an ill-formed byte counts as U+FFFD.
std::vector<char32_t> cleaned_characters(std::string_view title) {
  std::vector<char32_t> characters;
  for (std::size_t pos = 0; pos < title.size();) {
    // An ill-formed byte is stepped over alone, so decoding resumes at the very next byte.
    const auto sequence = decode_utf8_at(title, pos).value_or(Utf8Sequence{0xFFFD, 1});
    characters.push_back(is_forbidden(sequence.code_point) ? U'_' : sequence.code_point);
    pos += sequence.length;
  }
  return characters;
}

}  // namespace

std::string preview_name(std::string_view title, std::size_t max_bytes) {
  // Words joined by one blank: blanks at the ends and runs of them in between go.
  std::vector<char32_t> joined;
  bool blank_pending = false;
  // Replacement comes before the white space test, so a tab, being a control character, is already
  // '_' here: "a", tab, "b" gives "a_b".
  for (const char32_t c : cleaned_characters(title)) {
    if (is_unicode_white_space(c)) {
      // A blank is only noted until another character follows, so none is written at the start or
      // the end.
      blank_pending = !joined.empty();
      continue;
    }
    if (blank_pending) joined.push_back(U' ');
    blank_pending = false;
    joined.push_back(c);
  }
  if (joined.empty()) return "file";

  std::string name;
  std::size_t characters = 0;
  for (const char32_t c : joined) {
    std::string encoded;
    append_utf8(encoded, c);
    // Tested before adding, so a character goes in whole or not at all: with 4 bytes allowed,
    // "aéé" stops at "aé", 3 bytes.
    if (characters == kMaxNameCharacters || name.size() + encoded.size() > max_bytes) break;
    name += encoded;
    ++characters;
  }
  return name;
}

// The result views a string literal, so it stays valid after the call. The whole text is compared:
// "text/html; charset=utf-8" gives "bin".
std::string_view preview_extension(std::string_view mime) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kExtensions{{
      {"audio/mpeg", "mp3"},       {"audio/wav", "wav"},         {"audio/x-wav", "wav"},
      {"audio/flac", "flac"},      {"audio/ogg", "ogg"},         {"audio/aac", "aac"},
      {"audio/x-m4a", "m4a"},      {"video/mp4", "mp4"},         {"video/webm", "webm"},
      {"video/x-matroska", "mkv"}, {"video/x-msvideo", "avi"},   {"video/quicktime", "mov"},
      {"text/plain", "txt"},       {"text/markdown", "md"},      {"text/html", "html"},
      {"text/css", "css"},         {"text/csv", "csv"},          {"application/json", "json"},
      {"application/xml", "xml"},  {"text/xml", "xml"},          {"application/javascript", "js"},
      {"text/javascript", "js"},   {"application/pdf", "pdf"},   {"image/jpeg", "jpg"},
      {"image/png", "png"},        {"image/gif", "gif"},         {"image/webp", "webp"},
      {"image/svg+xml", "svg"},    {"image/bmp", "bmp"},
  }};
  for (const auto& [type, extension] : kExtensions) {
    if (type == mime) return extension;
  }
  return "bin";
}

}  // namespace quibex::engine
