/*
 * Builds multihashes by hashing data or carrying it whole, then checks their exact bytes, which
 * are a code, a length and a digest. Valid bytes go back through parse and must compare equal,
 * while broken ones must fail with a given error text.
 */
#include "p2p/core/multihash.hpp"

#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quibex::p2p {
namespace {

using namespace test;

TEST(Multihash, Sha256MatchesTheStandardVectors) {
  EXPECT_EQ(to_hex(Multihash::sha2_256_of({}).digest()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto abc = Multihash::sha2_256_of(bytes_of("abc"));
  EXPECT_EQ(abc.code(), multihash_sha2_256);
  // The prefix 12 is the sha2-256 code and 20 is the digest length in hex, 32 bytes.
  EXPECT_EQ(to_hex(abc.to_bytes()), "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Multihash, IdentityCarriesTheDataItself) {
  const auto hash = Multihash::identity(bytes_of("hi"));
  EXPECT_EQ(to_hex(hash.to_bytes()), "00026869");
  auto parsed = Multihash::parse(hash.to_bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, hash);
  EXPECT_EQ(parsed->code(), multihash_identity);
  EXPECT_EQ(parsed->digest(), bytes_of("hi"));
}

TEST(Multihash, RefusesADigestOfAnotherLengthThanDeclared) {
  // Each row breaks one part. 1220ba78 declares 32 digest bytes and has two, 000268 declares two
  // and has one, and 0001686900 declares one and has two. 8000 spells code zero in two varint
  // bytes where one is enough, so it fails before a length is read.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid multihash code"},
      {"12", "invalid multihash length"},
      {"1220ba78", "multihash digest truncated"},
      {"000268", "multihash digest truncated"},
      {"0001686900", "trailing bytes after multihash digest"},
      {"8000", "invalid multihash code"},
  };
  for (const auto& [hex, text] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_TRUE(fails_with(Multihash::parse(from_hex(hex)), text));
  }
}

}  // namespace
}  // namespace quibex::p2p
