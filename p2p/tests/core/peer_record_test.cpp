/*
 * Seals a peer record into a signed envelope, opens it again and expects the same contents, then
 * checks which envelopes are refused. The fixture supplies a fresh key and a record naming that
 * key's peer, and its altered helper damages an envelope after it was signed. A valid signature is
 * not enough: the signer must also be the peer that the record names.
 */
#include "p2p/core/peer_record.hpp"

#include "p2p/proto/signed_envelope.pb.h"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

namespace quibex::p2p {
namespace {

using test::addr;

// GoogleTest builds a new fixture for each test, so no key is shared between tests. The key must
// stay declared before the record, whose initializer derives the peer id from it.
struct PeerRecordTest : ::testing::Test {
  Keypair key = Keypair::generate_ed25519();
  PeerRecord record{PeerId::from_public_key(key.public_key()), 7,
                    {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip4/10.0.0.2/tcp/4001/p2p-circuit")}};

  // The envelope with one field changed after signing.
  std::vector<std::uint8_t> altered(void (*change)(pb::Envelope&)) {
    // Sealing comes first, so the signature still covers the old contents when the change is
    // written back.
    const auto sealed = seal_peer_record(record, key);
    pb::Envelope envelope;
    envelope.ParseFromArray(sealed.data(), static_cast<int>(sealed.size()));
    change(envelope);
    const auto text = envelope.SerializeAsString();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
};

TEST_F(PeerRecordTest, ASealedRecordOpensToTheSameRecord) {
  auto opened = open_peer_record(seal_peer_record(record, key));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->peer, record.peer);
  EXPECT_EQ(opened->seq, 7u);
  EXPECT_EQ(opened->addresses, record.addresses);
}

TEST_F(PeerRecordTest, TamperedOrForeignEnvelopesAreRefused) {
  struct Case {
    const char* name;
    void (*change)(pb::Envelope&);
    std::string error;
  };
  // Flipping one bit keeps the field lengths, so the envelope still parses and the signature check
  // has to catch the change. The lambdas capture nothing, which lets them convert to the plain
  // function pointer in Case.
  const std::vector<Case> cases = {
      {"payload changed", [](pb::Envelope& e) { e.mutable_payload()->back() ^= 1; }, "bad envelope signature"},
      {"signature changed", [](pb::Envelope& e) { e.mutable_signature()->front() ^= 1; }, "bad envelope signature"},
      {"other payload type", [](pb::Envelope& e) { e.set_payload_type("\x03\x02"); }, "not a peer record"},
  };
  for (const auto& c : cases) {
    auto opened = open_peer_record(altered(c.change));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff};
  EXPECT_FALSE(open_peer_record(garbage));
}

TEST_F(PeerRecordTest, ARecordCannotSpeakForAnotherPeer) {
  // Signed correctly, but by a key that is not the named peer's.
  const auto other = Keypair::generate_ed25519();
  // The signature verifies against the other key, so just the comparison with the record's peer
  // can refuse this.
  auto opened = open_peer_record(seal_peer_record(record, other));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "peer record signed by another peer");
}

}  // namespace
}  // namespace quibex::p2p
