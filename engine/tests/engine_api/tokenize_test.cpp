/*
 * Checks that tokenize() cuts text into sorted, distinct, lower-case words of ASCII letters and
 * digits. One table covers ordinary and accented text, a second covers malformed UTF-8, and a
 * sweep then tries each code point that UTF-8 can encode on its own. Results are compared as whole
 * vectors, so a wrong order or a repeated word fails just as a wrong word does.
 */
#include "engine/engine_api/tokenize.hpp"

#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::engine {
namespace {

using Words = std::vector<std::string>;

std::string utf8_of(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

// The name labels a failure through SCOPED_TRACE. The text is a std::string rather than a C string
// so that it can hold a NUL; that case passes its length, 3, because the plain literal would end
// at the NUL.
struct TokenizeCase {
  const char* name;
  std::string text;
  Words words;
};

TEST(Tokenize, CutsLowerCasedTextIntoSortedDistinctWords) {
  // In "x\xC4\xB0y" the middle two bytes are U+0130, which lower-cases to i and a combining mark.
  // The i joins the x, the mark separates, and the result is "xi" and "y".
  const std::vector<TokenizeCase> cases = {
      {"punctuation and digits", "Hello, World! 2024", {"2024", "hello", "world"}},
      {"accented letters separate", "na\xC3\xAFve caf\xC3\xA9", {"caf", "na", "ve"}},
      {"upper-case accented letters separate", "CAF\xC3\x89S", {"caf", "s"}},
      {"hyphen and underscore separate", "a-b a_b", {"a", "b"}},
      {"empty text", "", {}},
      {"only spaces and punctuation", " \t\n.,;:!?-_()[]\"' ", {}},
      {"repeats collapse across case", "Live LIVE live", {"live"}},
      {"byte order puts digits first", "b a 9 10 B", {"10", "9", "a", "b"}},
      {"dotted capital I gives i and a combining mark", "\xC4\xB0stanbul", {"i", "stanbul"}},
      {"dotted capital I joins the word before it", "x\xC4\xB0y", {"xi", "y"}},
      {"Kelvin sign becomes k inside a word", "5\xE2\x84\xAAm", {"5km"}},
      {"fullwidth letters stay outside ASCII", "\xEF\xBC\xA1\xEF\xBC\xA2 c", {"c"}},
      {"superscript two is not a digit", "x\xC2\xB2", {"x"}},
      {"NUL separates", std::string("a\0b", 3), {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize(c.text), c.words);
  }
}

TEST(Tokenize, BytesOutsideWellFormedUtf8Separate) {
  // Some literals are split, as in "ab\xFF" "cd", because a hex escape takes in all hex digits
  // that follow it: c and d would become part of the escape.
  const std::vector<TokenizeCase> cases = {
      {"byte FF", "ab\xFF" "cd", {"ab", "cd"}},
      {"stray continuation byte", "ab\x80" "cd", {"ab", "cd"}},
      {"lead byte followed by ASCII", "ab\xC4" "cd", {"ab", "cd"}},
      {"text ends inside a sequence", "ab\xE2\x84", {"ab"}},
      // Overlong forms of ASCII letters and a cut Kelvin sign must not become letters.
      {"overlong A", "x\xC1\x81y", {"x", "y"}},
      {"overlong three-byte A", "x\xE0\x81\x81y", {"x", "y"}},
      {"Kelvin sign cut short", "5\xE2\x84m", {"5", "m"}},
      {"surrogate", "x\xED\xA0\x80y", {"x", "y"}},
      {"past U+10FFFF", "x\xF4\x90\x80\x80y", {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize(c.text), c.words);
  }
}

// Across every code point, only ASCII letters and digits, the dotted capital I and the Kelvin
// sign lower-case to something that forms a word.
TEST(Tokenize, EveryCodePointAloneGivesItsWordOrNothing) {
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    // Surrogates have no well-formed UTF-8 encoding; the table above covers their bytes.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
    // The ranges and single values below do not overlap, so at most one of them fills this, and it
    // stays empty for the rest.
    Words expected;
    if (code_point >= 'a' && code_point <= 'z') expected = {std::string(1, static_cast<char>(code_point))};
    if (code_point >= '0' && code_point <= '9') expected = {std::string(1, static_cast<char>(code_point))};
    if (code_point >= 'A' && code_point <= 'Z') expected = {std::string(1, static_cast<char>(code_point - 'A' + 'a'))};
    if (code_point == 0x0130) expected = {"i"};
    if (code_point == 0x212A) expected = {"k"};
    const auto words = tokenize(" " + utf8_of(code_point) + " ");
    if (words != expected) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(code_point);
      // Stops at the first mismatch, since a broken rule could otherwise report over a million
      // code points.
      return;
    }
  }
}

}  // namespace
}  // namespace quibex::engine
