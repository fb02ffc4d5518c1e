/*
 * Checks the Base64 encoder and decoder against each other, against fixed vectors and against
 * libsodium. The decoder's result is tested before use: it holds either the bytes or an error
 * text, and the refusal cases compare that text whole. The round trips show what the decoder
 * accepts, the last test that other spellings of the same bytes are refused.
 */
#include "engine/records/base64.hpp"

#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quibex::engine {
namespace {

using p2p::test::bytes_of;

TEST(Base64, KnownVectorsBothWays) {
  // RFC 4648, section 10, plus the two symbols past the letters and digits.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {bytes_of(""), ""},          {bytes_of("f"), "Zg=="},         {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},   {bytes_of("foob"), "Zm9vYg=="}, {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"}, {{0xFB, 0xFF}, "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text);
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, FullChunkMatchesLibsodiumAndRoundTrips) {
  // sodium_init gives 0 the first time and 1 when the library is already set up, so both pass.
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::uint8_t> chunk(262'144);
  // The fixed seed makes the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());

  const std::string text = base64_encode(chunk);
  // 262144 bytes are 87381 groups of three and one byte over: 87382 groups of four symbols, 349528
  // in all, the last of them ending in two padding signs.
  ASSERT_EQ(text.size(), 349'528u);
  EXPECT_EQ(text.substr(text.size() - 3, 1).find('='), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "==");

  // The length libsodium reports counts the terminating NUL, which must be cut off before the
  // texts are compared.
  std::string oracle(sodium_base64_encoded_len(chunk.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(oracle.data(), oracle.size(), chunk.data(), chunk.size(), sodium_base64_VARIANT_ORIGINAL);
  oracle.resize(oracle.size() - 1);  // its terminating NUL
  EXPECT_EQ(text, oracle);

  const auto decoded = base64_decode(text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, chunk);
}

TEST(Base64, DecoderRefusesAnythingTheEncoderDoesNotWrite) {
  // Offsets count from 0 and symbols are given as byte values. In "Zh==" the h stands for 33,
  // binary 100001, whose low four bits belong to no byte and must be zero; "Zm9=" fails likewise
  // on the low two bits of 9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v\r\nYmFy", "Invalid symbol 13, offset 4."},
      {" Zg==", "Invalid symbol 32, offset 0."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 8"},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), error);
  }
}

}  // namespace
}  // namespace quibex::engine
