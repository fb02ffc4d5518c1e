// The expected forms were computed with Python's str.lower(), which lower-cases a capital sigma
// by the same rule.
#include "common/unicode_lower.hpp"

#include "common/unicode_lower_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quibex {
namespace {

struct LowerCase {
  const char* name;
  // A std::string and not a pointer, so that a row can hold a NUL byte, built with an explicit
  // length.
  std::string text;
  std::string lower;
};

void expect_lower_cases(const std::vector<LowerCase>& cases) {
  for (const auto& c : cases) {
    // Adds the row's name to a failure, since the bytes alone would not tell which row broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_lower_case(c.text), c.lower);
  }
}

TEST(UnicodeLower, MapsEachCodePointToItsFullLowerCaseForm) {
  expect_lower_cases({
      {"ASCII: letters lower-case, everything else stays", "Hello, World! [A-Z@09]`{}", "hello, world! [a-z@09]`{}"},
      {"NUL stays", std::string("A\0B", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
      {"Latin-1", "\xC3\x89" "COLE \xC3\x80 \xC5\xB8", "\xC3\xA9" "cole \xC3\xA0 \xC3\xBF"},
      {"alternating pairs: only the capitals move", "\xC4\x80\xC4\x81\xC4\x82\xC4\x83\xC4\xAE\xC4\xAF",
       "\xC4\x81\xC4\x81\xC4\x83\xC4\x83\xC4\xAF\xC4\xAF"},
      {"dotless i has no mapping", "\xC4\xB1", "\xC4\xB1"},
      {"dotted capital I: i and a combining dot above", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"Kelvin sign", "5 \xE2\x84\xAA", "5 k"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"sharp s and a ligature stay", "\xC3\x9F\xEF\xAC\x81", "\xC3\x9F\xEF\xAC\x81"},
      {"Cyrillic", "\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90 \xD0\x81\xD0\xB6",
       "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD1\x91\xD0\xB6"},
      {"Cherokee, a far delta", "\xE1\x8E\xA0", "\xEA\xAD\xB0"},
      {"Georgian Mtavruli", "\xE1\xB2\x90", "\xE1\x83\x90"},
      {"Deseret, four bytes", "\xF0\x90\x90\x80\xF0\x90\x90\x81", "\xF0\x90\x90\xA8\xF0\x90\x90\xA9"},
      {"no mapping", "\xE6\x97\xA5\xE6\x9C\xAC \xC2\xBD \xE2\x91\xA0", "\xE6\x97\xA5\xE6\x9C\xAC \xC2\xBD \xE2\x91\xA0"},
  });
}

// Capital sigma (CE A3) becomes the final form CF 82 when a cased letter precedes it and none
// follows, otherwise CF 83. Both searches skip case-ignorable characters such as apostrophes and
// combining marks, and stop at anything else. In sigma-alpha-sigma the first has nothing before it
// and gives CF 83; the last has alpha before it and nothing after, so it gives CF 82. A space or a
// digit stops the search without being cased.
TEST(UnicodeLower, CapitalSigmaTakesTheFinalFormOnlyAfterACasedLetterAndBeforeNone) {
  expect_lower_cases({
      {"at the end of a word", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},
      {"alone", "\xCE\xA3", "\xCF\x83"},
      {"before punctuation", "\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},
      {"before a space and a word", "\xCE\x91\xCE\xA3 \xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82 \xCE\xB1\xCF\x82"},
      {"in a row", "\xCE\x91\xCE\xA3\xCE\xA3", "\xCE\xB1\xCF\x83\xCF\x82"},
      {"a letter after an apostrophe still follows", "\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},
      {"a letter before an apostrophe still precedes", "\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},
      {"nothing but an apostrophe before", "'\xCE\xA3", "'\xCF\x83"},
      {"a combining mark after", "\xCE\x91\xCE\xA3\xCC\x81", "\xCE\xB1\xCF\x82\xCC\x81"},
      {"a combining mark, then a letter after", "\xCE\x91\xCE\xA3\xCC\x81\xCE\x91", "\xCE\xB1\xCF\x83\xCC\x81\xCE\xB1"},
      {"a three-byte quotation mark before", "\xCE\x91\xE2\x80\x99\xCE\xA3", "\xCE\xB1\xE2\x80\x99\xCF\x82"},
      {"a digit before is not cased", "1\xCE\xA3", "1\xCF\x83"},
      {"a digit after is not cased", "\xCE\x91\xCE\xA3" "1", "\xCE\xB1\xCF\x82" "1"},
      {"Latin letters count as cased", "A\xCE\xA3" "b", "a\xCF\x83" "b"},
      {"a four-byte cased letter before", "\xF0\x90\x90\x80\xCE\xA3", "\xF0\x90\x90\xA8\xCF\x82"},
  });
}

// The replacement character is EF BF BD, one for each bad byte: the cut pair E2 84 gives two, the
// surrogate ED A0 80 three. A lead byte does not swallow a good byte after it, so C3 followed by
// "Ab" gives one replacement and then "ab".
TEST(UnicodeLower, EachIllFormedByteBecomesOneReplacementCharacter) {
  expect_lower_cases({
      {"byte FF", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"stray continuation byte", "a\x80", "a\xEF\xBF\xBD"},
      {"sequence cut short", "\xE2\x84", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong A", "\xC1\x81", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lead byte then ASCII", "\xC3" "Ab", "\xEF\xBF\xBD" "ab"},
      // U+FFFD is neither cased nor case-ignorable, so it ends the search for a neighbour.
      {"byte FF before a sigma", "\xCE\x91\xFF\xCE\xA3", "\xCE\xB1\xEF\xBF\xBD\xCF\x83"},
      {"continuation byte after a letter, before a sigma", "\xCE\x91\x80\xCE\xA3", "\xCE\xB1\xEF\xBF\xBD\xCF\x83"},
      {"cut sequence before a sigma", "\xCE\x91\xE2\x84\xCE\xA3", "\xCE\xB1\xEF\xBF\xBD\xEF\xBF\xBD\xCF\x83"},
      {"byte FF after a sigma", "\xCE\x91\xCE\xA3\xFF", "\xCE\xB1\xCF\x82\xEF\xBF\xBD"},
      {"cut sequence after a sigma", "\xCE\x91\xCE\xA3\xF0\x90\x90",
       "\xCE\xB1\xCF\x82\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  });
}

// The lookups are binary searches: an unsorted or overlapping entry would hide others.
TEST(UnicodeLower, TablesAreSortedAndDisjoint) {
  namespace table = unicode_lower_table;
  // Names the failing range by its first code point; the cast is there because fmt does not format
  // a char32_t into char text.
  const auto at = [](char32_t code_point) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(code_point)); };
  // The lowest code point at which the next range may start: a range ending at U+005A sets it to
  // U+005B, so adjacent ranges pass while overlapping or unsorted ones fail.
  char32_t next = 0;
  for (const auto& range : table::kLowerDeltaRanges) {
    SCOPED_TRACE(at(range.first));
    EXPECT_GE(range.first, next);
    EXPECT_LE(range.first, range.last);
    EXPECT_TRUE(range.stride == 1 || range.stride == 2);
    // The last code point has to lie on the stride: with stride 2, U+0100 to U+012E passes (46 % 2
    // is 0), but an end at U+012F would not.
    EXPECT_EQ((range.last - range.first) % range.stride, 0u);
    next = range.last + 1;
  }
  for (std::size_t i = 1; i < table::kLowerSpecials.size(); ++i) {
    // Strictly less, so a duplicate code point fails as well as a wrong order.
    EXPECT_LT(table::kLowerSpecials[i - 1].code_point, table::kLowerSpecials[i].code_point);
  }
  for (const auto ranges : {table::kCased, table::kCaseIgnorable}) {
    // Starts over for each table: the two are checked separately, and a code point found in both
    // is no failure.
    next = 0;
    for (const auto& range : ranges) {
      SCOPED_TRACE(at(range.first));
      EXPECT_GE(range.first, next);
      EXPECT_LE(range.first, range.last);
      next = range.last + 1;
    }
  }
}

}  // namespace
}  // namespace quibex
