#include "engine/engine_api/tokenize.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace quibex::engine {
namespace {

struct LowerCaseForm {
  char32_t code_point;
  // UTF-8.
  std::string_view lower;
};

// The characters outside ASCII whose full lower-case form holds an ASCII letter or digit,
// with that form. Taken from UnicodeData.txt and the unconditional mappings of
// SpecialCasing.txt of Unicode 15.0 by checking every code point (Unicode 14.0 gives the same
// two). Every other character outside ASCII lower-cases to characters outside ASCII, so it can
// only ever separate words.
constexpr std::array<LowerCaseForm, 2> kLowerCaseReachingAscii = {{
    {0x0130, "i\xCC\x87"},  // LATIN CAPITAL LETTER I WITH DOT ABOVE: i, COMBINING DOT ABOVE
    {0x212A, "k"},          // KELVIN SIGN
}};

bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::string_view> lower_case_reaching_ascii(char32_t code_point) {
  for (const auto& form : kLowerCaseReachingAscii) {
    if (form.code_point == code_point) return form.lower;
  }
  return std::nullopt;
}

// Collects the runs of word bytes of the lower-cased text.
class WordCutter {
 public:
  void add(char lower) {
    if (is_word_byte(lower)) {
      current_.push_back(lower);
    } else {
      separate();
    }
  }
  void separate() {
    if (!current_.empty()) words_.push_back(std::move(current_));
    current_.clear();
  }
  std::vector<std::string> finish() && {
    separate();
    return std::move(words_);
  }

 private:
  std::string current_;
  std::vector<std::string> words_;
};

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  WordCutter cutter;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto sequence = decode_utf8_at(text, pos);
    if (!sequence) {
      cutter.separate();
      ++pos;
      continue;
    }
    pos += sequence->length;
    if (sequence->code_point < 0x80) {
      cutter.add(ascii_lower(static_cast<char>(sequence->code_point)));
    } else if (const auto lower = lower_case_reaching_ascii(sequence->code_point)) {
      // The bytes of a lower-case form's characters outside ASCII are never word bytes.
      for (const char c : *lower) cutter.add(c);
    } else {
      cutter.separate();
    }
  }
  auto words = std::move(cutter).finish();
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

}  // namespace quibex::engine
