/*
 * Checks Ed25519 keys in their protobuf encoding, and signing with them, against the RFC 8032 test
 * key. The key file is assembled by hand as hex, so decoding and encoding are each compared with
 * bytes that the tested code did not produce. Later tests vary that same file: fields moved,
 * added, repeated, cut short or given a wrong type, each with the error expected.
 */
#include "p2p/core/keys.hpp"

#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quibex::p2p {
namespace {

using namespace test;

constexpr const char* rfc_secret = test::rfc8032_secret;
constexpr const char* rfc_public = test::rfc8032_public;
// The signature of the empty message in the same RFC test.
constexpr const char* rfc_signature_of_empty =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// Field 1 (tag 08) is the type and field 2 (tag 12) the data with its length in front. data is
// hex, two digits a byte: 128 digits give 64, written 40. The length is a single byte, which is a
// valid varint only below 128 bytes of data.
std::string private_key_hex(const std::string& type, const std::string& data) {
  return cat({"08", type, "12", to_hex({static_cast<std::uint8_t>(data.size() / 2)}), data});
}

// The private key's data is the 32-byte secret followed by the 32-byte public key.
const std::string rfc_key_file = private_key_hex("01", cat({rfc_secret, rfc_public}));

TEST(Keys, KeyFileDecodesToTheKeypairAndEncodesBackByteForByte) {
  const auto file = from_hex(rfc_key_file);
  // Two bytes for the type, two for the data's tag and length, and 64 of data.
  ASSERT_EQ(file.size(), 68u);
  auto keypair = Keypair::decode_protobuf(file);
  ASSERT_TRUE(keypair) << keypair.error();
  EXPECT_EQ(to_hex({keypair->public_key().raw().begin(), keypair->public_key().raw().end()}), rfc_public);
  EXPECT_EQ(keypair->encode_protobuf(), file);
  EXPECT_EQ(to_hex(keypair->public_key().encode_protobuf()), cat({"08011220", rfc_public}));
}

TEST(Keys, SignsAsTheStandardSaysAndVerifiesOnlyTheSignedMessage) {
  auto keypair = Keypair::decode_protobuf(from_hex(rfc_key_file));
  ASSERT_TRUE(keypair);
  // Ed25519 signatures are deterministic, so the result can be compared with the published one
  // byte for byte.
  const auto signature = keypair->sign({});
  EXPECT_EQ(to_hex({signature.begin(), signature.end()}), rfc_signature_of_empty);

  const std::vector<std::uint8_t> message{'h', 'e', 'l', 'l', 'o'};
  auto signed_message = keypair->sign(message);
  const auto& key = keypair->public_key();
  EXPECT_TRUE(key.verify(message, signed_message));
  EXPECT_FALSE(key.verify(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'O'}, signed_message));
  // A signature one byte short must be turned down as false, like a wrong one.
  EXPECT_FALSE(key.verify(message, std::span(signed_message).first(63)));
  // This spoils the signature in place, so the checks that need it intact come before.
  signed_message[10] ^= 1;
  EXPECT_FALSE(key.verify(message, signed_message));
  EXPECT_FALSE(Keypair::generate_ed25519().public_key().verify(message, keypair->sign(message)));
}

TEST(Keys, GeneratedKeypairsAreFreshAndSurviveTheirEncoding) {
  const auto first = Keypair::generate_ed25519();
  const auto second = Keypair::generate_ed25519();
  EXPECT_NE(first.public_key(), second.public_key());

  const auto file = first.encode_protobuf();
  ASSERT_EQ(file.size(), 68u);
  EXPECT_EQ(to_hex({file.begin(), file.begin() + 4}), "08011240");
  auto decoded = Keypair::decode_protobuf(file);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->public_key(), first.public_key());
  const std::vector<std::uint8_t> message{1, 2, 3};
  // Equal signatures show that the secret half survived as well, which equal public keys alone
  // would not.
  EXPECT_EQ(decoded->sign(message), first.sign(message));
}

TEST(Keys, ReadsFieldsInAnyOrderAndSkipsUnknownOnes) {
  const std::string data = cat({rfc_secret, rfc_public});
  // The first input has the data before the type. The second begins with an unknown field 3, a
  // varint (18 01); the third ends with an empty field 4 (22 00) and a four-byte field 5 (2d).
  // Encoding again gives the plain file, so unknown fields are dropped and the order is restored.
  for (const std::string& hex : {cat({"1240", data, "0801"}), cat({"1801", rfc_key_file}), cat({rfc_key_file, "2200", "2d01020304"})}) {
    SCOPED_TRACE(hex);
    auto keypair = Keypair::decode_protobuf(from_hex(hex));
    ASSERT_TRUE(keypair) << keypair.error();
    EXPECT_EQ(keypair->encode_protobuf(), from_hex(rfc_key_file));
  }
}

TEST(Keys, RefusesPrivateKeysThatAreNotWellFormedEd25519) {
  const std::string data = cat({rfc_secret, rfc_public});
  std::string wrong_half = data;
  // Changes the last hex digit to one that surely differs, so the public half no longer belongs to
  // the secret.
  wrong_half.back() = wrong_half.back() == '0' ? '1' : '0';
  // Some inputs by their bytes: the first 20 digits are ten bytes, which promise 64 of data and
  // hold six. 0b is field 1 with wire type 3, and 0a0101 gives the type as a one-byte string. In
  // 080112c0 the last byte has its continuation bit set, so the length never ends.
  const std::pair<std::string, const char*> cases[] = {
      {private_key_hex("00", data), "unsupported key type RSA"},
      {private_key_hex("02", data), "unsupported key type Secp256k1"},
      {private_key_hex("03", data), "unsupported key type ECDSA"},
      {private_key_hex("04", data), "unknown key type 4"},
      {private_key_hex("01", data.substr(0, 126)), "must be 64 bytes, got 63"},
      {private_key_hex("01", cat({data, "00"})), "must be 64 bytes, got 65"},
      {private_key_hex("01", std::string(rfc_secret)), "must be 64 bytes, got 32"},
      {private_key_hex("01", wrong_half), "does not match its public key"},
      {rfc_key_file.substr(0, 20), "field truncated"},
      {"", "key type missing"},
      {"0801", "key data missing"},
      {cat({"1240", data}), "key type missing"},
      {cat({"0801", rfc_key_file}), "duplicate key type"},
      {cat({rfc_key_file, "1240", data}), "duplicate key data"},
      {cat({"0b", rfc_key_file}), "unsupported wire type 3"},
      {cat({"0a0101", rfc_key_file.substr(4)}), "key type is not a varint"},
      {"080112c0", "varint truncated"},
  };
  for (const auto& [hex, text] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_TRUE(fails_with(Keypair::decode_protobuf(from_hex(hex)), text));
  }
}

TEST(Keys, PublicKeyDecodingAcceptsOnly32ByteEd25519Keys) {
  auto key = PublicKey::decode_protobuf(from_hex(cat({"08011220", rfc_public})));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(to_hex({key->raw().begin(), key->raw().end()}), rfc_public);

  // The length 1f is 31, matching the byte cut from the key. The Secp256k1 key has 33 bytes, yet
  // the error must name its type, not its length.
  const std::pair<std::string, const char*> cases[] = {
      {cat({"0801121f", std::string_view(rfc_public).substr(2)}), "must be 32 bytes, got 31"},
      {"08021221031c7a6cb7f06d787b7b9d0a451bdd4948d0cf160e27d8188924629a5bd066e135", "unsupported key type Secp256k1"},
      {cat({"1220", rfc_public}), "key type missing"},
  };
  for (const auto& [hex, text] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_TRUE(fails_with(PublicKey::decode_protobuf(from_hex(hex)), text));
  }
}

}  // namespace
}  // namespace quibex::p2p
