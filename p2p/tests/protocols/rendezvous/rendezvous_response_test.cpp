// What the client makes of a point's answers: the granted ttl, a refusal's code, Unavailable for
// an answer of the wrong kind, and discovered registrations whose records must open and name
// the peer that signed them (the rest of the answer survives a bad one).

#include "p2p/core/keys.hpp"
#include "p2p/core/peer_record.hpp"
#include "p2p/protocols/rendezvous/rendezvous_response.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quibex::p2p::rendezvous {
namespace {

using wire::Bytes;
using test::addr;
using test::from_hex;
using test::peer_of;

// Signer and named peer are separate arguments so that a test can seal a record in which one peer
// speaks for another. The sequence number is fixed at 7, which the discovery test checks for.
Bytes sealed(const Keypair& signer, const PeerId& named, std::vector<Multiaddr> addresses) {
  return seal_peer_record(PeerRecord{named, 7, std::move(addresses)}, signer);
}

// Puts a message into the optional that the outcome functions take, where nullopt means the point
// gave no answer.
std::optional<wire::Message> answer(wire::Message message) { return message; }

TEST(RendezvousResponse, RegisterOutcomes) {
  struct Case {
    const char* name;
    std::optional<wire::Message> response;
    std::optional<std::uint64_t> requested;
    Result<std::uint64_t, ErrorCode> expected;
  };
  // The ttl is picked in order: granted, requested, default. With 500 requested, a grant of 300
  // gives 300 and no grant gives 500; with neither, the result is 7200. The refused row carries a
  // ttl of 300 as well and must still fail, so an error code outweighs a ttl.
  const std::vector<Case> cases = {
      {"the point's ttl wins", answer(wire::RegisterResponse{std::nullopt, "", 300}), 500, 300u},
      {"else the one asked for", answer(wire::RegisterResponse{std::nullopt, "", std::nullopt}), 500, 500u},
      {"else two hours", answer(wire::RegisterResponse{std::nullopt, "", std::nullopt}), std::nullopt, 7200u},
      {"refused ttl", answer(wire::RegisterResponse{ErrorCode::InvalidTtl, "too short", 300}), 5,
       fail(ErrorCode::InvalidTtl)},
      {"refused record", answer(wire::RegisterResponse{ErrorCode::InvalidSignedPeerRecord, "", std::nullopt}),
       std::nullopt, fail(ErrorCode::InvalidSignedPeerRecord)},
      {"not authorized", answer(wire::RegisterResponse{ErrorCode::NotAuthorized, "", std::nullopt}), std::nullopt,
       fail(ErrorCode::NotAuthorized)},
      {"a discovery answer instead", answer(wire::DiscoverResponse{}), std::nullopt, fail(ErrorCode::Unavailable)},
      {"no answer", std::nullopt, std::nullopt, fail(ErrorCode::Unavailable)},
  };
  for (const auto& c : cases) {
    const auto outcome = register_outcome(c.response, c.requested);
    // Both sides must agree on success or failure first, because the branches below read either
    // the value or the error, and only one of them is there.
    ASSERT_EQ(outcome.has_value(), c.expected.has_value()) << c.name;
    if (outcome) {
      EXPECT_EQ(*outcome, *c.expected) << c.name;
    } else {
      EXPECT_EQ(outcome.error(), c.expected.error()) << c.name;
    }
  }
}

// Six registrations go in and two come out, in the order the point sent them. Each dropped one
// fails for a different reason, and none of them turns the whole answer into an error.
TEST(RendezvousResponse, DiscoveryKeepsOnlyRecordsThatOpen) {
  const auto alice = Keypair::generate_ed25519();
  const auto mallory = Keypair::generate_ed25519();
  const std::vector<Multiaddr> alice_addresses = {addr("/ip4/10.0.0.1/tcp/4001"), addr("/ip4/10.0.0.2/tcp/4002")};

  Bytes foreign_envelope = sealed(alice, peer_of(alice), alice_addresses);
  // One flipped bit in an otherwise good envelope leaves the signature check as the only reason to
  // drop it.
  foreign_envelope.back() ^= 0x01;  // the signature no longer verifies

  wire::DiscoverResponse response;
  response.cookie = Bytes{0, 0, 0, 0, 0, 0, 0, 3};
  // The entry with the 256-byte namespace carries a properly sealed record, so its namespace alone
  // must be enough to drop it.
  response.registrations = {
      wire::Register{"quibex", sealed(alice, peer_of(alice), alice_addresses), 600},
      // Mallory speaking for Alice.
      wire::Register{"quibex", sealed(mallory, peer_of(alice), {addr("/ip4/6.6.6.6/tcp/1")}), 600},
      wire::Register{"quibex", foreign_envelope, 600},
      wire::Register{"quibex", Bytes{1, 2, 3}, 600},
      wire::Register{std::string(256, 'n'), sealed(mallory, peer_of(mallory), {}), 600},
      // No ttl: the two-hour default.
      wire::Register{"other", sealed(mallory, peer_of(mallory), {addr("/ip4/6.6.6.6/tcp/2")}), std::nullopt},
  };
  const auto ns = Namespace::make("quibex").value();
  const auto outcome = discover_outcome(answer(response), ns);
  ASSERT_TRUE(outcome);
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(outcome->registrations.size(), 2u);

  const auto& first = outcome->registrations[0];
  EXPECT_EQ(first.ns, ns);
  EXPECT_EQ(first.record.peer, peer_of(alice));
  EXPECT_EQ(first.record.addresses, alice_addresses);
  EXPECT_EQ(first.record.seq, 7u);
  EXPECT_EQ(first.ttl, 600u);

  const auto& second = outcome->registrations[1];
  // This registration is kept although "quibex" was asked for: discover_outcome does not compare a
  // registration's namespace with the requested one.
  EXPECT_EQ(second.ns.text(), "other");
  EXPECT_EQ(second.record.peer, peer_of(mallory));
  EXPECT_EQ(second.ttl, 7200u);

  // The cookie joins two sources: its bytes come from the point's answer, its namespace from the
  // request passed to discover_outcome.
  EXPECT_EQ(outcome->cookie.bytes, *response.cookie);
  EXPECT_EQ(outcome->cookie.ns, ns);
}

// Sealed by js-libp2p (@libp2p/peer-record): seq 5, one address.
TEST(RendezvousResponse, OpensARecordSealedByAnotherImplementation) {
  // Fixed bytes and not sealed(): a record sealed by this code would also open if sealing and
  // opening shared the same mistake.
  const Bytes envelope = from_hex(
      "0a2408011220420d1ac904eb8600de8d49ca06f7d5685df95850dea767d17a85a8a069ca7dc5120203011a360a2600240801"
      "1220420d1ac904eb8600de8d49ca06f7d5685df95850dea767d17a85a8a069ca7dc510051a0a0a08047f0000010600012a40"
      "59855e32fb4d42d15d2a74e3abd28e5b31dbe0078bb5d71bb70f8c23a69a7f2a780e75e4fe671c4c3c2807ca316da81fe144"
      "464c12f8fd3d997be0e9b3eae105");
  const auto outcome =
      discover_outcome(answer(wire::DiscoverResponse{{wire::Register{"quibex", envelope, 60}}, std::nullopt,
                                                     std::nullopt, ""}),
                       std::nullopt);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->registrations.size(), 1u);
  const auto& record = outcome->registrations[0].record;
  EXPECT_EQ(record.seq, 5u);
  EXPECT_EQ(record.addresses, std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/1")});
  // The envelope's key, as it opens it (bytes 2..38).
  EXPECT_EQ(record.peer, PeerId::from_encoded_public_key(std::span(envelope).subspan(2, 0x24)));
}

// A refusal's code is passed on unchanged, while an answer of the wrong kind and a missing answer
// both become Unavailable. The caller thus has one error type to handle, whatever went wrong.
TEST(RendezvousResponse, DiscoveryRefusals) {
  struct Case {
    const char* name;
    std::optional<wire::Message> response;
    ErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"bad cookie", answer(wire::DiscoverResponse{{}, std::nullopt, ErrorCode::InvalidCookie, "stale"}),
       ErrorCode::InvalidCookie},
      {"bad namespace", answer(wire::DiscoverResponse{{}, std::nullopt, ErrorCode::InvalidNamespace, ""}),
       ErrorCode::InvalidNamespace},
      {"internal error", answer(wire::DiscoverResponse{{}, std::nullopt, ErrorCode::InternalError, ""}),
       ErrorCode::InternalError},
      {"a registration answer instead", answer(wire::RegisterResponse{}), ErrorCode::Unavailable},
      {"no answer", std::nullopt, ErrorCode::Unavailable},
  };
  for (const auto& c : cases) {
    const auto outcome = discover_outcome(c.response, std::nullopt);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.expected) << c.name;
  }
  // Without a cookie in the answer the next discovery starts from the beginning.
  const auto empty = discover_outcome(answer(wire::DiscoverResponse{}), std::nullopt);
  // An answer without registrations is a success with an empty list, not a refusal. No namespace
  // was asked for either, so the cookie holds none.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->registrations.empty());
  EXPECT_TRUE(empty->cookie.bytes.empty());
  EXPECT_FALSE(empty->cookie.ns.has_value());
}

}  // namespace
}  // namespace quibex::p2p::rendezvous
