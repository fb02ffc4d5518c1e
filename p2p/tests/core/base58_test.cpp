/*
 * Checks Base58 against fixed pairs of hex and text in both directions, then the treatment of
 * leading zero bytes and of characters that are not Base58 digits. Bytes are written as hex and
 * converted by the fixtures, so a failure prints readable text.
 */
#include "p2p/core/base58.hpp"

#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

namespace quibex::p2p {
namespace {

using namespace test;

// From the Bitcoin Core base58 test vectors and the multiformats multibase examples.
TEST(Base58, MatchesKnownVectorsBothWays) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
  };
  for (const auto& [hex, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base58_encode(from_hex(hex)), text);
    auto decoded = base58_decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(to_hex(*decoded), hex);
  }
}

TEST(Base58, KeepsLeadingZeroBytesInFrontOfOtherData) {
  // Each leading zero byte becomes one '1'. The remaining ff00 is 65280 = 19*58*58 + 23*58 + 30,
  // the digits L, Q and X; its trailing zero byte is simply part of the number.
  const auto bytes = from_hex("0000ff00");
  EXPECT_EQ(base58_encode(bytes), "11LQX");
  EXPECT_EQ(*base58_decode("11LQX"), bytes);
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (const char* text : {"0", "O", "I", "l", "2g ", " 2g", "2g\n", "a+b", "\xc3\xa9"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(fails_with(base58_decode(text), "invalid base58 character"));
  }
}

}  // namespace
}  // namespace quibex::p2p
