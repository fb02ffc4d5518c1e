/*
 * Checks the UTF-8 decoder on single sequences, at an offset and over whole texts. A table pairs
 * raw bytes with the sequence they should give, or nullopt for malformed input, and one loop
 * decodes each row from offset 0. The other two tests call the functions directly.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quibex {
namespace {

struct DecodeCase {
  const char* name;
  // A std::string, so that the NUL row can hold one zero byte; a plain "\0" literal would convert
  // to an empty string, which decodes to nullopt.
  std::string bytes;
  // nullopt: not a well-formed sequence.
  std::optional<Utf8Sequence> expected;
};

TEST(Utf8, DecodesOneSequenceAndRefusesMalformedOnes) {
  const std::vector<DecodeCase> cases = {
      {"ASCII", "A", Utf8Sequence{U'A', 1}},
      {"NUL", std::string(1, '\0'), Utf8Sequence{0, 1}},
      {"two bytes", "\xC3\xA9", Utf8Sequence{0xE9, 2}},
      {"three bytes", "\xE2\x84\xAA", Utf8Sequence{0x212A, 3}},
      {"four bytes", "\xF0\x9F\x98\x80", Utf8Sequence{0x1F600, 4}},
      {"largest", "\xF4\x8F\xBF\xBF", Utf8Sequence{0x10FFFF, 4}},
      {"only the first of two is read", "\xC4\xB0\xC4\xB0", Utf8Sequence{0x130, 2}},
      {"overlong two bytes", "\xC1\x81", std::nullopt},
      {"overlong three bytes", "\xE0\x81\x81", std::nullopt},
      {"overlong four bytes", "\xF0\x80\x81\x81", std::nullopt},
      {"surrogate", "\xED\xA0\x80", std::nullopt},
      {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"lead byte F8", "\xF8\x88\x80\x80\x80", std::nullopt},
      {"byte FF", "\xFF", std::nullopt},
      {"stray continuation", "\x80", std::nullopt},
      {"cut short", "\xE2\x84", std::nullopt},
      {"lead then ASCII", "\xC4" "A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_utf8_at(c.bytes, 0);
    // Must stop the test on a mismatch: the block below dereferences c.expected whenever decoded
    // holds a value.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->code_point, c.expected->code_point);
      EXPECT_EQ(decoded->length, c.expected->length);
    }
  }
}

TEST(Utf8, DecodesAtAnOffsetAndNotPastTheEnd) {
  const std::string text = "a\xE2\x84\xAA";
  const auto decoded = decode_utf8_at(text, 1);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->code_point, 0x212Au);
  // A position equal to the size is a valid argument and gives nullopt.
  EXPECT_FALSE(decode_utf8_at(text, text.size()));
  // A sequence cut by the end of the view is refused, whatever lies beyond it in memory.
  EXPECT_FALSE(decode_utf8_at(std::string_view(text).substr(0, 3), 1));
}

TEST(Utf8, ValidityCoversEverySequence) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("na\xC3\xAFve \xF0\x9F\x98\x80"));
  // The valid start does not help: ED A0 80 encodes the surrogate 0xD800.
  EXPECT_FALSE(is_valid_utf8("na\xC3\xAFve \xED\xA0\x80"));
  EXPECT_FALSE(is_valid_utf8("abc\xC3"));
}

}  // namespace
}  // namespace quibex
