/*
 * Encodes and decodes unsigned varints, seven bits per byte with the lowest group first and the
 * high bit set on all but the last byte. Known pairs are checked both ways, then the count of
 * consumed bytes, then the refusals on each side. Values are limited to nine bytes, so 63 bits.
 */
#include "p2p/core/varint.hpp"

#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

namespace quibex::p2p {
namespace {

using namespace test;

struct VarintCase {
  std::uint64_t value;
  const char* hex;
};

TEST(Varint, EncodesAndDecodesKnownValues) {
  // 300 is 10 0101100 in binary: the low seven bits, 2c, get the continuation bit and become ac,
  // and the remaining 2 follows as 02.
  const VarintCase cases[] = {
      {0, "00"},         {1, "01"},           {127, "7f"},           {128, "8001"},
      {255, "ff01"},     {300, "ac02"},       {16384, "808001"},     {0x01a5, "a503"},
      {max_varint, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(to_hex(encode_varint(c.value)), c.hex);
    auto decoded = decode_varint(from_hex(c.hex));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->consumed, std::string_view(c.hex).size() / 2);
  }
}

TEST(Varint, ReportsOnlyTheBytesOfTheFirstVarint) {
  auto decoded = decode_varint(from_hex("ac02 7f 01"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, 300u);
  EXPECT_EQ(decoded->consumed, 2u);
}

TEST(Varint, RefusesMalformedInput) {
  // 80 and ffff could still be completed by further bytes, so they count as truncated. 8000 would
  // decode to zero, which fits in the single byte 00.
  const std::pair<const char*, VarintError> cases[] = {
      {"", VarintError::Truncated},
      {"80", VarintError::Truncated},
      {"ffff", VarintError::Truncated},
      {"ffffffffffffffffff", VarintError::Overlong},     // nine bytes, all continued
      {"ffffffffffffffffff01", VarintError::Overlong},   // ten bytes
      {"8000", VarintError::NotMinimal},
      {"ff8000", VarintError::NotMinimal},
  };
  for (const auto& [hex, error] : cases) {
    SCOPED_TRACE(hex);
    auto decoded = decode_varint(from_hex(hex));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), error);
  }
}

TEST(Varint, RefusesToEncodeValuesBeyondNineBytes) {
  // This is 2^63, which still fits in 64 bits, so the sum does not wrap and the range check sees
  // it.
  EXPECT_THROW(encode_varint(max_varint + 1), std::out_of_range);
}

}  // namespace
}  // namespace quibex::p2p
