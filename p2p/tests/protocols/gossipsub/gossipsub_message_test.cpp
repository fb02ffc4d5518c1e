// Signing and strict checking of published messages, and their ids.

#include "p2p/protocols/gossipsub/gossipsub_message.hpp"

#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "p2p/proto/gossipsub.pb.h"

namespace quibex::p2p::gossipsub {
namespace {

using p2p::test::bytes_of;

TEST(GossipsubMessage, SignedMessageValidatesWithItsSource) {
  const auto key = Keypair::generate_ed25519();
  const auto raw = sign_message(key, 0x0102030405060708ull, "quibex-files", bytes_of("hello"));
  // Ed25519 ids carry the key, so none is sent separately.
  EXPECT_FALSE(raw.key.has_value());
  // Eight distinct bytes make the order visible: the number is sent big-endian, its highest byte
  // 0x01 first.
  EXPECT_EQ(raw.seqno, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  auto valid = validate_strict(raw);
  ASSERT_TRUE(valid) << valid.error();
  // The source is expected as a peer id derived from the public key, although the raw message
  // carries it only as bytes.
  EXPECT_EQ(valid->source, PeerId::from_public_key(key.public_key()));
  EXPECT_EQ(valid->data, bytes_of("hello"));
  EXPECT_EQ(valid->sequence_number, 0x0102030405060708ull);
  EXPECT_EQ(valid->topic, "quibex-files");
}

TEST(GossipsubMessage, SignatureCoversPrefixedEncodingWithoutSignatureAndKey) {
  const auto key = Keypair::generate_ed25519();
  const auto raw = sign_message(key, 7, "t", bytes_of("d"));
  // Rebuilt independently of the signing code: the protobuf fields 1 to 4 behind the prefix.
  pb::gossipsub::Message message;
  message.set_from(std::string(raw.from->begin(), raw.from->end()));
  message.set_data("d");
  message.set_seqno(std::string(raw.seqno->begin(), raw.seqno->end()));
  message.set_topic("t");
  // Signature and key are never set, so they add nothing to the serialised bytes. Verifying
  // against the public key directly keeps validate_strict out of it, so an error shared by signing
  // and validation would still show.
  const std::string covered = "libp2p-pubsub:" + message.SerializeAsString();
  EXPECT_TRUE(key.public_key().verify(bytes_of(covered), *raw.signature));
}

TEST(GossipsubMessage, StrictValidationRefusesForgedAndIncompleteMessages) {
  const auto key = Keypair::generate_ed25519();
  const auto other = Keypair::generate_ed25519();
  // The valid starting point: each case copies it and makes one change, so a refusal can be traced
  // to that change.
  const auto good = sign_message(key, 1, "quibex-files", bytes_of("payload"));
  struct Case {
    const char* name;
    std::function<void(RawMessage&)> change;
    // Compared as exact text, so a case passes only if the intended check refused the message, not
    // just some check.
    const char* error;
  };
  // The expected errors also fix the order of checks. A missing source, a missing or short
  // sequence number and a foreign key each make the signature stale or unverifiable too, yet the
  // specific error is expected, so those checks come before the signature. Naming another peer as
  // the source gives "invalid signature" because, with no key field, the key comes from the source
  // id and did not make this signature.
  const std::vector<Case> cases = {
      {"unsigned", [](RawMessage& m) { m.signature.reset(); }, "unsigned message"},
      {"data changed", [](RawMessage& m) { m.data.back() ^= 1; }, "invalid signature"},
      {"topic changed", [](RawMessage& m) { m.topic = "quibex-stats"; }, "invalid signature"},
      {"seqno changed", [](RawMessage& m) { m.seqno->back() ^= 1; }, "invalid signature"},
      {"signature of another key",
       [&](RawMessage& m) { m.signature = sign_message(other, 1, "quibex-files", bytes_of("payload")).signature; },
       "invalid signature"},
      {"source is another peer", [&](RawMessage& m) { m.from = PeerId::from_public_key(other.public_key()).bytes(); },
       "invalid signature"},
      {"key does not match source", [&](RawMessage& m) { m.key = other.public_key().encode_protobuf(); },
       "signing key does not match the source"},
      {"no source", [](RawMessage& m) { m.from.reset(); }, "message without a source"},
      {"no seqno", [](RawMessage& m) { m.seqno.reset(); }, "message without a sequence number"},
      {"short seqno", [](RawMessage& m) { m.seqno->pop_back(); }, "sequence number is not 8 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    RawMessage forged = good;
    c.change(forged);
    auto result = validate_strict(forged);
    // Stops the test if the message was accepted, since there would then be no error to read on
    // the next line.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // Whole messages signed by the other key and claiming it pass: forgery is about the source.
  EXPECT_TRUE(validate_strict(sign_message(other, 1, "quibex-files", bytes_of("payload"))));
}

TEST(GossipsubMessage, KeyFieldThatMatchesTheSourceIsAccepted) {
  const auto key = Keypair::generate_ed25519();
  auto raw = sign_message(key, 3, "x", bytes_of("y"));
  // Ed25519 messages leave this field out, but a sender may fill it in. It must then match the
  // source, and adding it after signing does not disturb the signature.
  raw.key = key.public_key().encode_protobuf();
  EXPECT_TRUE(validate_strict(raw));
}

TEST(GossipsubMessage, IdIsBase58SourceAndDecimalSequenceNumber) {
  const auto key = Keypair::generate_ed25519();
  const auto source = PeerId::from_public_key(key.public_key());
  const GossipMessage message{source, bytes_of("x"), 1234567890123ull, "t"};
  // The number is appended as decimal text with no separator, not as its eight raw bytes.
  EXPECT_EQ(message_id(message).to_string(), source.to_string() + "1234567890123");
  // The data and topic take no part.
  const GossipMessage other{source, bytes_of("y"), 1234567890123ull, "u"};
  EXPECT_EQ(message_id(message), message_id(other));
  // Same source, data and topic with the sequence number one higher, so the ids differ only in the
  // last digit, 3 against 4.
  const GossipMessage next{source, bytes_of("x"), 1234567890124ull, "t"};
  EXPECT_NE(message_id(message), message_id(next));
}

}  // namespace
}  // namespace quibex::p2p::gossipsub
