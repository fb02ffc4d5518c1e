/*
 * Checks the CBOR writer and reader against bytes put together by hand, so neither side is used to
 * prove the other. Writer tests build values, take the finished bytes and compare them whole.
 * Reader tests run skip() over an item and look at where the reader stands or whether it throws
 * CborError; others walk arrays and maps through what open_array() and open_map() return. Those
 * cursors and the reader move through the same input, so next() and the read calls must follow the
 * order of the bytes.
 */
#include "engine/cbor/cbor_error.hpp"
#include "engine/cbor/cbor_reader.hpp"
#include "engine/cbor/cbor_writer.hpp"
#include "engine/tests/cbor_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quibex::engine::cbor {
namespace {

using namespace quibex::engine::testing;

TEST(CborWriter, WritesEveryHeadInItsShortestForm) {
  struct Case {
    std::uint64_t pairs;
    Bytes head;
  };
  // The counts sit on both sides of each change of width. Up to 23 the count is part of the
  // initial byte (0xA0 + 23 = 0xB7); from 24 one byte follows, from 256 two, from 65536 four and
  // from 2^32 eight, highest byte first.
  const Case cases[] = {
      {0, raw({0xA0})},
      {23, raw({0xB7})},
      {24, raw({0xB8, 24})},
      {255, raw({0xB8, 0xFF})},
      {256, raw({0xB9, 0x01, 0x00})},
      {65535, raw({0xB9, 0xFF, 0xFF})},
      {65536, raw({0xBA, 0x00, 0x01, 0x00, 0x00})},
      {0xFFFF'FFFF, raw({0xBA, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0x1'0000'0000, raw({0xBB, 0, 0, 0, 1, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    CborWriter writer;
    // Only the head is written: take() hands it over although none of the announced pairs
    // followed, which is what lets a count of 2^32 be tested.
    writer.map(c.pairs);
    EXPECT_EQ(std::move(writer).take(), c.head) << c.pairs;
  }
}

TEST(CborWriter, WritesStringsBooleansAndNull) {
  CborWriter writer;
  writer.text("");
  writer.text(std::string(64, 'a'));
  writer.bytes(Bytes(24, 7));
  writer.bytes(Bytes(256, 9));
  writer.boolean(true);
  writer.boolean(false);
  writer.null();
  // Lengths 64 and 24 no longer fit the initial byte, so one length byte follows 0x78 and 0x58;
  // 256 needs two, hence 0x59 0x01 0x00.
  const Bytes expected = raw({0x60}) + raw({0x78, 0x40}) + Bytes(64, 'a') + raw({0x58, 24}) + Bytes(24, 7) +
                         raw({0x59, 0x01, 0x00}) + Bytes(256, 9) + kTrue + kFalse + kNull;
  EXPECT_EQ(std::move(writer).take(), expected);
}

TEST(CborWriter, RefusesTextThatIsNotUtf8) {
  CborWriter writer;
  // 0xC3 opens a two-byte sequence, and 0x28 is not a continuation byte.
  EXPECT_THROW(writer.text("\xC3\x28"), CborError);
}

// Each fixture is one complete item followed by a marker byte: skip() must stop exactly on it.
TEST(CborReader, SkipsOneWholeItemOfEveryKind) {
  struct Case {
    const char* name;
    Bytes item;
  };
  const Case cases[] = {
      {"small unsigned", raw({0x17})},
      {"eight-byte unsigned", raw({0x1B, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"negative", raw({0x38, 0x63})},
      {"half float", raw({0xF9, 0x3C, 0x00})},
      {"single float", raw({0xFA, 0x47, 0xC3, 0x50, 0x00})},
      {"double float", raw({0xFB, 0x3F, 0xF1, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A})},
      {"one-byte simple", raw({0xF8, 0x20})},
      {"undefined", raw({0xF7})},
      {"definite bytes", bstr("abc")},
      {"indefinite bytes", raw({0x5F}) + bstr("ab") + bstr("") + kBreak},
      {"indefinite text", raw({0x7F}) + text("é") + text("x") + kBreak},
      {"array with a map inside", raw({0x82, 0x01, 0xA1}) + text("k") + raw({0x80})},
      {"indefinite map of indefinite arrays", raw({0xBF}) + text("a") + raw({0x9F, 0x01, 0xFF}) + kBreak},
      {"tagged value", raw({0xC1, 0xD8, 0x20}) + text("x")},
  };
  for (const auto& c : cases) {
    // 0x42 announces two bytes that do not follow, so a skip() that ran on into the marker could
    // not end at the expected offset.
    const Bytes input = c.item + raw({0x42});
    CborReader reader(input);
    reader.skip();
    EXPECT_EQ(reader.offset(), c.item.size()) << c.name;
  }
}

TEST(CborReader, RefusesMalformedItems) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // Each input breaks one rule. The huge length is 2^64 - 1, which would wrap if it were added to
  // the current offset before the comparison with the input's size. Pieces of an indefinite string
  // must be definite strings of the same major type, and a break may stand only where a new
  // element or key could begin.
  const Case cases[] = {
      {"empty input", {}},
      {"reserved additional information", raw({0x1C})},
      {"indefinite unsigned", raw({0x1F})},
      {"indefinite tag", raw({0xDF, 0x01})},
      {"break where an item belongs", kBreak},
      {"argument cut short", raw({0x19, 0x01})},
      {"string longer than the input", raw({0x45, 0x01})},
      {"huge declared length", raw({0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"text piece inside indefinite bytes", raw({0x5F}) + text("a") + kBreak},
      {"nested indefinite piece", raw({0x5F, 0x5F, 0xFF, 0xFF})},
      {"indefinite string without break", raw({0x5F}) + bstr("a")},
      {"text that is not UTF-8", raw({0x62, 0xC3, 0x28})},
      {"one-byte simple below 32", raw({0xF8, 0x10})},
      {"array shorter than declared", raw({0x83, 0x01, 0x02})},
      {"map with a key and no value", raw({0xA1, 0x01})},
      {"break in value position", raw({0xBF, 0x01, 0xFF})},
  };
  for (const auto& c : cases) {
    CborReader reader(c.input);
    EXPECT_THROW(reader.skip(), CborError) << c.name;
  }
}

TEST(CborReader, AllowsAtMost127LevelsOfNesting) {
  {
    const Bytes input = nested_arrays(127);
    CborReader reader(input);
    reader.skip();
    EXPECT_TRUE(reader.at_end());
  }
  {
    const Bytes input = nested_arrays(128);
    CborReader reader(input);
    try {
      reader.skip();
      FAIL() << "128 levels were accepted";
    } catch (const CborError& e) {
      // The text is checked too, so that a refusal for some other reason does not pass for the
      // depth limit.
      EXPECT_NE(std::string(e.what()).find("nesting"), std::string::npos) << e.what();
    }
  }
  {
    // Tags use up levels just as arrays do: 127 in front of the integer pass, 128 are refused.
    const Bytes input = repeat(raw({0xC1}), 127) + raw({0x00});
    CborReader reader(input);
    reader.skip();
    EXPECT_TRUE(reader.at_end());
  }
  {
    const Bytes input = repeat(raw({0xC1}), 128) + raw({0x00});
    CborReader reader(input);
    EXPECT_THROW(reader.skip(), CborError);
  }
}

TEST(CborReader, ClosedLevelsNoLongerCount) {
  // Two siblings each as deep as the outer array allows: the first one's levels must be
  // released before the second one opens.
  const Bytes input = raw({0x82}) + nested_arrays(126) + nested_arrays(126);
  // The outer array is level 1 and each sibling adds 126, which makes exactly 127. If the first
  // sibling's levels stayed counted, the second would reach 253.
  CborReader reader(input);
  reader.skip();
  EXPECT_TRUE(reader.at_end());

  const Bytes tagged = raw({0x82}) + repeat(raw({0xC1}), 126) + raw({0x00}) +
                       repeat(raw({0xC1}), 126) + raw({0x00});
  CborReader tag_reader(tagged);
  auto elements = tag_reader.open_array();
  while (elements.next()) {
    // The result is kept in a local until the end of the pass, so the 126 tag levels of one
    // element are given back before the next element's tags are read.
    const auto tags = tag_reader.skip_tags();
    EXPECT_EQ(tag_reader.read_unsigned(), 0u);
  }
  EXPECT_TRUE(tag_reader.at_end());
}

TEST(CborReader, ReadsDefiniteAndIndefiniteSequencesAndStrings) {
  // An indefinite array of three elements: a definite map of two pairs, a text in two pieces and a
  // byte string in two pieces. The last break closes the array.
  const Bytes input = raw({0x9F}) + raw({0xA2}) + text("a") + kTrue + bstr("b") + kNull +
                      raw({0x7F}) + text("ab") + text("c") + kBreak + raw({0x5F}) + bstr("\x01") + bstr("\x02") +
                      kBreak + kBreak;
  CborReader reader(input);
  auto elements = reader.open_array();
  ASSERT_TRUE(elements.next());
  {
    auto pairs = reader.open_map();
    ASSERT_TRUE(pairs.next());
    EXPECT_EQ(reader.read_text(), "a");
    EXPECT_TRUE(reader.read_bool());
    ASSERT_TRUE(pairs.next());
    EXPECT_EQ(reader.read_bytes(), chars("b"));
    reader.read_null();
    EXPECT_FALSE(pairs.next());
  }
  ASSERT_TRUE(elements.next());
  EXPECT_EQ(reader.read_text(), "abc");
  ASSERT_TRUE(elements.next());
  EXPECT_EQ(reader.read_bytes(), raw({1, 2}));
  EXPECT_FALSE(elements.next());
  // Asking again after the end must give false again and must not try to read past the break.
  EXPECT_FALSE(elements.next());
  EXPECT_TRUE(reader.at_end());
}

TEST(CborReader, NamesTheItemItFoundInsteadOfTheOneExpected) {
  // Major type 1 stores -1 - n, so 0x63 (99) is -100. The message gives the offset where the item
  // starts, not where its head ends.
  const Bytes input = raw({0x38, 0x63});
  CborReader reader(input);
  try {
    reader.read_text();
    FAIL() << "a negative integer was read as text";
  } catch (const CborError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `-100`, expected text string at offset 0");
  }
}

}  // namespace
}  // namespace quibex::engine::cbor
