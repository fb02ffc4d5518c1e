// Which addresses are relayed, how a circuit address splits into relay and destination, and
// that only the relay transport takes them.

#include "p2p/protocols/relay/circuit_address.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/transport/tcp_transport.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

namespace quibex::p2p::relay {
namespace {

using test::addr;

// Each call makes a new Ed25519 key, so the text is a well-formed peer ID that parses after
// "/p2p/" and differs from one call to the next.
std::string fresh_peer() { return PeerId::from_public_key(Keypair::generate_ed25519().public_key()).to_string(); }

// Two separate calls give two different IDs, so a parser that swapped relay and destination would
// fail the comparisons below.
const std::string kRelay = fresh_peer();
const std::string kPeer = fresh_peer();

TEST(CircuitAddress, ShapesOfListenAndDialAddresses) {
  const std::string relay = "/ip4/10.0.0.1/tcp/4001/p2p/" + kRelay;
  struct Case {
    std::string text;
    bool relayed;
    bool listen;  // parses as a listen address
    bool dial;    // parses as a dial address
  };
  // The rows differ in what surrounds "/p2p-circuit". Its presence alone makes an address relayed.
  // To parse for listening, the relay's own ID must stand before it and nothing after it; for
  // dialling, the relay's ID before it and just the destination's ID after it. No row is both.
  const std::vector<Case> cases = {
      {relay + "/p2p-circuit", true, true, false},
      {relay + "/p2p-circuit/p2p/" + kPeer, true, false, true},
      {"/p2p/" + kRelay + "/p2p-circuit/p2p/" + kPeer, true, false, true},  // reached over a connection to R
      {"/ip4/10.0.0.1/tcp/4001/p2p-circuit/p2p/" + kPeer, true, false, false},  // whose relay?
      {"/ip4/10.0.0.1/tcp/4001/p2p-circuit", true, false, false},
      {relay + "/p2p-circuit/p2p/" + kPeer + "/p2p-circuit", true, false, false},  // two hops
      {relay + "/p2p-circuit/ip4/1.2.3.4", true, false, false},
      {relay, false, false, false},
      {"/ip4/10.0.0.1/tcp/4001", false, false, false},
  };
  for (const auto& c : cases) {
    const auto address = addr(c.text);
    EXPECT_EQ(address.is_relayed(), c.relayed) << c.text;
    EXPECT_EQ(parse_listen_address(address).has_value(), c.listen) << c.text;
    EXPECT_EQ(parse_dial_address(address).has_value(), c.dial) << c.text;
  }
}

TEST(CircuitAddress, ADialAddressSplitsIntoRelayAndDestination) {
  const auto dial = parse_dial_address(addr("/ip4/10.0.0.1/tcp/4001/p2p/" + kRelay + "/p2p-circuit/p2p/" + kPeer));
  ASSERT_TRUE(dial);
  // The relay's address keeps its trailing "/p2p/" ID, and the same ID also comes back on its own
  // as `relay`. That lets circuit_of() rebuild the listen form by appending "/p2p-circuit" to
  // `relay_address`.
  EXPECT_EQ(dial->relay_address, addr("/ip4/10.0.0.1/tcp/4001/p2p/" + kRelay));
  EXPECT_EQ(dial->relay.to_string(), kRelay);
  EXPECT_EQ(dial->destination.to_string(), kPeer);
  EXPECT_EQ(circuit_of(dial->relay_address), addr("/ip4/10.0.0.1/tcp/4001/p2p/" + kRelay + "/p2p-circuit"));

  const auto listen = parse_listen_address(addr("/ip4/10.0.0.1/tcp/4001/p2p/" + kRelay + "/p2p-circuit"));
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->relay_address, dial->relay_address);
  EXPECT_EQ(listen->relay, dial->relay);
}

TEST(CircuitAddress, OnlyTheRelayTransportTakesCircuitAddresses) {
  // The context is never run, so the can_dial() and listen() calls below have to answer at once,
  // without asynchronous work.
  boost::asio::io_context io;
  TcpTransport tcp(io.get_executor());
  auto client = make_client(PeerId::from_public_key(Keypair::generate_ed25519().public_key()));
  const auto listen = addr("/ip4/127.0.0.1/tcp/4001/p2p/" + kRelay + "/p2p-circuit");
  const auto dial = addr("/ip4/127.0.0.1/tcp/4001/p2p/" + kRelay + "/p2p-circuit/p2p/" + kPeer);
  const auto direct = addr("/ip4/127.0.0.1/tcp/4001/p2p/" + kRelay);

  EXPECT_FALSE(tcp.can_dial(dial));
  EXPECT_FALSE(tcp.can_dial(listen));
  auto tcp_listen = tcp.listen(listen);
  ASSERT_FALSE(tcp_listen);
  EXPECT_EQ(tcp_listen.error().kind, TransportError::Kind::MultiaddrNotSupported);

  EXPECT_TRUE(client.transport->can_dial(dial));
  // A listen address ends at "/p2p-circuit" and names no destination, so even the relay transport
  // has nobody to dial.
  EXPECT_FALSE(client.transport->can_dial(listen));
  EXPECT_FALSE(client.transport->can_dial(direct));
  auto relay_direct = client.transport->listen(direct);
  ASSERT_FALSE(relay_direct);
  EXPECT_EQ(relay_direct.error().kind, TransportError::Kind::MultiaddrNotSupported);
  // A circuit address, but no swarm drives this client yet.
  auto unattached = client.transport->listen(listen);
  // The kind differs from the one for `direct`: MultiaddrNotSupported means the address is not
  // this transport's, while Other means the address was recognised but could not be listened on.
  ASSERT_FALSE(unattached);
  EXPECT_EQ(unattached.error().kind, TransportError::Kind::Other);
}

}  // namespace
}  // namespace quibex::p2p::relay
