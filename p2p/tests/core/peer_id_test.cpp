/*
 * Checks how peer ids come from encoded public keys and from base58 text, and that both routes
 * give equal ids. Short encoded keys are kept whole inside the id, so the key can be read back,
 * while longer ones leave just a sha2-256 hash. The constants at the top feed most tests, and
 * rfc_key decodes the Ed25519 one wherever a key object is needed.
 */
#include "p2p/core/peer_id.hpp"

#include "p2p/core/base58.hpp"
#include "p2p/core/multihash.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace quibex::p2p {
namespace {

using namespace test;

// The ids that js-libp2p derives for the RFC 8032 test key and for two keys of other types.
constexpr const char* ed25519_public = test::rfc8032_public;
constexpr const char* ed25519_id = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
constexpr const char* rsa_public_protobuf =
    "080012a20130819f300d06092a864886f70d010101050003818d0030818902818100c954c481b7ec71889f65f8e767ef8658716810084d4038e5"
    "81db8ff5b4d8f66bd0c8005390a15e9e192d87b085a6aeae83549b90d8496de91498af9286589f57fb2aecf270cab8883a815878fca9ee53fb"
    "455d5de621f4f94017d16983f6d6a8436b09d5e41c4f85faaf4ea816135ecfc15321d5c6496e5170871ffafe9e8a090203010001";
constexpr const char* rsa_key_id = "QmSANDgJ2gZuhGKGhCMUHyAUjxHPYGLoECMG5GvHjrsQqZ";
constexpr const char* secp256k1_id = "16Uiu2HAmEaA3E34nm8SHR6MwPKueCtfSsDsWYuB5HmKK3KNeR8xL";

// Puts the protobuf header before the raw key: 08 01 is the key type Ed25519, and 12 20 announces
// 32 bytes of key data. The result is dereferenced unchecked, so the constant must stay a valid
// key.
PublicKey rfc_key() { return *PublicKey::decode_protobuf(from_hex(cat({"08011220", ed25519_public}))); }

TEST(PeerId, Ed25519KeysAreInlinedAsIdentityMultihash) {
  const auto id = PeerId::from_public_key(rfc_key());
  // 00 is the identity code and 24 is 36 in hex, the four header bytes plus the 32 of the key.
  EXPECT_EQ(to_hex(id.bytes()), cat({"002408011220", ed25519_public}));
  EXPECT_EQ(id.to_string(), ed25519_id);
  EXPECT_EQ(fmt::format("{}", id), ed25519_id);
  EXPECT_EQ(id.public_key(), rfc_key());

  auto parsed = PeerId::parse(ed25519_id);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, id);
}

TEST(PeerId, LongKeysAreHashedWithSha256) {
  const auto id = PeerId::from_encoded_public_key(from_hex(rsa_public_protobuf));
  EXPECT_EQ(id.to_string(), rsa_key_id);
  // Code and length take one byte each and the digest 32, whatever the size of the key.
  EXPECT_EQ(id.bytes().size(), 34u);
  // A hash cannot be turned back into the key it was made from.
  EXPECT_FALSE(id.public_key().has_value());

  auto parsed = PeerId::parse(rsa_key_id);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, id);
}

TEST(PeerId, InliningStopsAt42EncodedBytes) {
  // The fill bytes form no real key, which is fine because the choice between inlining and hashing
  // depends on the encoded length alone.
  const std::vector<std::uint8_t> at_limit(42, 7), over_limit(43, 7);
  EXPECT_EQ(PeerId::from_encoded_public_key(at_limit).bytes(), Multihash::identity(at_limit).to_bytes());
  EXPECT_EQ(PeerId::from_encoded_public_key(over_limit).bytes(), Multihash::sha2_256_of(over_limit).to_bytes());
}

TEST(PeerId, InlinedKeysOfOtherTypesParseButCarryNoUsableKey) {
  auto parsed = PeerId::parse(secp256k1_id);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->to_string(), secp256k1_id);
  EXPECT_FALSE(parsed->public_key().has_value());
}

TEST(PeerId, RefusesTextThatIsNotABase58PeerId) {
  // Code, length, digest: a sha-1 id, and a sha2-256 id one byte short.
  std::vector<std::uint8_t> sha1(22, 1);
  sha1[0] = 0x11;
  sha1[1] = 20;
  // 33 bytes are code, length and 31 digest bytes. The lengths agree, so this is a well-formed
  // multihash, and the refusal has to come from the peer id's own rule on digest size.
  std::vector<std::uint8_t> short_sha256(33, 9);
  short_sha256[0] = 0x12;
  short_sha256[1] = 31;
  const auto ed25519_bytes = PeerId::from_public_key(rfc_key()).bytes();
  auto with_extra_byte = ed25519_bytes;
  with_extra_byte.push_back(0);

  // The character 0 is not in the base58 alphabet, and a leading space is not trimmed. The 43-byte
  // identity digest is one over the inlining limit. The last text has base58 characters
  // throughout, so it gets past the alphabet check, and its row expects just the general part of
  // the message.
  const std::pair<std::string, const char*> cases[] = {
      {"", "invalid peer id: empty"},
      {cat({ed25519_id, "0"}), "invalid base58 character"},
      {cat({" ", ed25519_id}), "invalid base58 character"},
      {base58_encode(std::span(ed25519_bytes).first(ed25519_bytes.size() - 1)), "multihash digest truncated"},
      {base58_encode(with_extra_byte), "trailing bytes after multihash digest"},
      {base58_encode(sha1), "unsupported multihash code 0x11"},
      {base58_encode(short_sha256), "sha2-256 digest of 31 bytes"},
      {base58_encode(Multihash::identity(std::vector<std::uint8_t>(43, 1)).to_bytes()), "identity digest of 43 bytes"},
      {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", "invalid peer id"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(fails_with(PeerId::parse(text), error));
  }
}

TEST(PeerId, EqualIdsHashAlike) {
  std::unordered_set<PeerId> ids{*PeerId::parse(ed25519_id), *PeerId::parse(rsa_key_id)};
  EXPECT_EQ(ids.size(), 2u);
  // The set holds an id parsed from text and is asked for one built from the key, so both hash and
  // equality must depend on the id's bytes, not on its origin.
  EXPECT_TRUE(ids.contains(PeerId::from_public_key(rfc_key())));
  EXPECT_FALSE(ids.contains(*PeerId::parse(secp256k1_id)));
}

}  // namespace
}  // namespace quibex::p2p
