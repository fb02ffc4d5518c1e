// The relay client against the JavaScript reference seed, a Circuit Relay v2 hop on 127.0.0.1:
// a node listens through the seed, another reaches it over the circuit (and only over it),
// bulk data crosses an unlimited circuit, refusals come back by name, a closed listener turns
// circuits away, and the reference probe reaches our node through the seed.

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// these test bodies, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/protocols/relay/circuit_address.hpp"
#include "p2p/tests/protocols/identify/reference_seed.hpp"
#include "p2p/tests/protocols/relay/relay_node.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Makes `node` listen through the relay at `relay_address` and waits until the relay accepted.
asio::awaitable<ListenerId> listen_via(RelayNode& node, Multiaddr relay_address) {
  const auto circuit = relay::circuit_of(relay_address);
  auto listening = co_await node.listen_on(circuit);
  if (!listening) throw std::runtime_error("relayed listen refused: " + listening.error().display());
  auto any = [](const relay::ReservationReqAccepted&) { return true; };
  co_await node.wait_relay<relay::ReservationReqAccepted>(any);
  co_return *listening;
}

// Dials `target` and waits for that dial's failure.
asio::awaitable<OutgoingConnectionError> failed_dial(RelayNode& node, Multiaddr target) {
  auto dialled = co_await node.dial(std::move(target));
  if (!dialled) throw std::runtime_error("dial refused: " + dialled.error().display());
  const auto id = *dialled;
  auto this_dial = [id](const OutgoingConnectionError& e) { return e.connection == id; };
  auto failed = co_await node.wait_network<OutgoingConnectionError>(this_dial);
  co_return failed;
}

asio::awaitable<ConnectionEstablished> connection_to(RelayNode& node, PeerId peer) {
  auto to_peer = [peer](const ConnectionEstablished& e) { return e.peer == peer; };
  auto established = co_await node.wait_network<ConnectionEstablished>(to_peer);
  co_return established;
}

TEST(RelayInterop, APeerListeningThroughTheSeedIsReachedOverTheCircuitOnly) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;
  std::string a_id;
  std::string b_id;

  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        RelayNode a(pool);
        RelayNode b(pool);
        a_id = a.peer_id().to_string();
        b_id = b.peer_id().to_string();
        const auto circuit = relay::circuit_of(seed.address);

        auto listening = co_await b.listen_on(circuit);
        CO_ASSERT_TRUE(listening.has_value());
        auto any_address = [](const NewListenAddr&) { return true; };
        const auto heard = co_await b.wait_network<NewListenAddr>(any_address);
        EXPECT_EQ(heard.address, circuit);
        EXPECT_EQ(heard.listener, *listening);
        auto any_external = [](const ExternalAddrConfirmed&) { return true; };
        const auto confirmed = co_await b.wait_network<ExternalAddrConfirmed>(any_external);
        EXPECT_EQ(confirmed.address, circuit);
        auto any_accept = [](const relay::ReservationReqAccepted&) { return true; };
        const auto accepted = co_await b.wait_relay<relay::ReservationReqAccepted>(any_accept);
        EXPECT_EQ(accepted.relay_peer_id, seed.id);
        EXPECT_FALSE(accepted.renewal);

        const auto target = circuit.with(Component::p2p(b.peer_id()));
        auto dialled = co_await a.dial(target);
        CO_ASSERT_TRUE(dialled.has_value());
        const auto at_a = co_await connection_to(a, b.peer_id());
        EXPECT_EQ(at_a.connection, *dialled);
        EXPECT_EQ(at_a.endpoint.role, Endpoint::Dialer);
        EXPECT_EQ(at_a.endpoint.remote_address, target);
        const auto at_b = co_await connection_to(b, a.peer_id());
        EXPECT_EQ(at_b.endpoint.role, Endpoint::Listener);
        EXPECT_EQ(at_b.endpoint.local_address, circuit);
        EXPECT_EQ(at_b.endpoint.remote_address, circuit.with(Component::p2p(a.peer_id())));

        auto any_out = [](const relay::OutboundCircuitEstablished&) { return true; };
        const auto outbound = co_await a.wait_relay<relay::OutboundCircuitEstablished>(any_out);
        EXPECT_EQ(outbound.relay_peer_id, seed.id);
        auto any_in = [](const relay::InboundCircuitEstablished&) { return true; };
        const auto inbound = co_await b.wait_relay<relay::InboundCircuitEstablished>(any_in);
        EXPECT_EQ(inbound.src_peer_id, a.peer_id());
        // The seed limits its circuits by default (128 KiB, 2 min) and says so. Its library puts
        // its millisecond figure in the duration field; the client hands on what it was sent.
        CO_ASSERT_TRUE(outbound.limit.has_value());
        EXPECT_EQ(outbound.limit->data_bytes, 131072u);
        EXPECT_EQ(outbound.limit->duration_seconds, 120000u);
        CO_ASSERT_TRUE(inbound.limit.has_value());
        EXPECT_EQ(inbound.limit->data_bytes, 131072u);

        auto answer = co_await a.ask(b.peer_id(), "over the relay");
        CO_ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, "echo:over the relay");

        // Every connection between the two is relayed: neither dialled the other directly.
        for (const auto& e : a.network_events<ConnectionEstablished>()) {
          if (e.peer == b.peer_id()) {
            EXPECT_TRUE(e.endpoint.remote_address.is_relayed());
          }
        }
        for (const auto& e : b.network_events<ConnectionEstablished>()) {
          if (e.peer == a.peer_id()) {
            EXPECT_TRUE(e.endpoint.remote_address.is_relayed());
          }
        }
        EXPECT_TRUE(b.network_events<ListenerClosed>().empty());
      },
      4, 60s);

  const auto reserve = seed.peer.wait_for_event("relay_reserve", 5s);
  ASSERT_TRUE(reserve);
  EXPECT_EQ((*reserve)["from"], b_id);
  EXPECT_EQ((*reserve)["reserved"], true);
  const auto connect = seed.peer.wait_for_event("relay_connect", 5s);
  ASSERT_TRUE(connect);
  EXPECT_EQ((*connect)["from"], a_id);
  EXPECT_EQ((*connect)["to"], b_id);
  EXPECT_FALSE(connect->contains("error")) << connect->dump();
}

TEST(RelayInterop, ThreeHundredKibibytesCrossAnUnlimitedCircuit) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  quibex::testing::ReferencePeer peer({"--relay-unlimited"});
  const auto seed_address = ReferenceSeed::parse(peer.addr());

  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        RelayNode a(pool);
        RelayNode b(pool);
        co_await listen_via(b, seed_address);
        auto dialled = co_await a.dial(relay::circuit_of(seed_address).with(Component::p2p(b.peer_id())));
        CO_ASSERT_TRUE(dialled.has_value());
        co_await connection_to(a, b.peer_id());
        auto any_out = [](const relay::OutboundCircuitEstablished&) { return true; };
        const auto outbound = co_await a.wait_relay<relay::OutboundCircuitEstablished>(any_out);
        EXPECT_FALSE(outbound.limit.has_value());

        // Five answers of 60 KiB each: 300 KiB from B to A through the seed.
        std::size_t received = 0;
        for (int i = 0; i < 5; ++i) {
          auto answer = co_await a.ask(b.peer_id(), "size:61440");
          CO_ASSERT_TRUE(answer.has_value());
          EXPECT_EQ(answer->size(), 61440u);
          EXPECT_EQ(answer->find_first_not_of('x'), std::string::npos);
          received += answer->size();
        }
        EXPECT_EQ(received, 300u * 1024);
      },
      4, 90s);
}

TEST(RelayInterop, DiallingAPeerWithoutAReservationFailsWithTheRelaysReason) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;

  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    RelayNode a(pool);
    const auto absent = PeerId::from_public_key(Keypair::generate_ed25519().public_key());
    const auto failed = co_await failed_dial(a, relay::circuit_of(seed.address).with(Component::p2p(absent)));
    EXPECT_EQ(failed.error.kind, DialError::Kind::Transport);
    EXPECT_NE(failed.error.display().find("NO_RESERVATION"), std::string::npos) << failed.error.display();
    // The relay itself stays connected: it is not the peer that failed.
    auto to_seed = [&](const ConnectionEstablished& e) { return e.peer == seed.id; };
    co_await a.wait_network<ConnectionEstablished>(to_seed);
  });
}

TEST(RelayInterop, AClosedRelayedListenerTurnsCircuitsAway) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;

  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        RelayNode a(pool);
        RelayNode b(pool);
        const auto listener = co_await listen_via(b, seed.address);
        const auto closed = co_await b.close_listener(listener);
        EXPECT_FALSE(closed.error.has_value());

        // The seed still holds B's slot, so it asks B, and B says no.
        const auto target = relay::circuit_of(seed.address).with(Component::p2p(b.peer_id()));
        const auto failed = co_await failed_dial(a, target);
        EXPECT_NE(failed.error.display().find("relay refused the circuit"), std::string::npos)
            << failed.error.display();
        EXPECT_TRUE(b.relay_events<relay::InboundCircuitEstablished>().empty());
        EXPECT_TRUE(a.relay_events<relay::OutboundCircuitEstablished>().empty());
      },
      4, 60s);
}

TEST(RelayInterop, TheReferenceProbeReachesOurNodeThroughTheSeed) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;

  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        RelayNode b(pool);
        co_await listen_via(b, seed.address);
        // Blocks one of the run time's threads; the swarms run on the others.
        const auto probe = quibex::testing::run_probe({"relay-dial", seed.peer.addr(), "--peer", b.peer_id().to_string()});
        if (probe.exit_code != 0) ADD_FAILURE() << probe.output;
        CO_ASSERT_TRUE(probe.exit_code == 0);
        const auto out = probe.json();
        EXPECT_EQ(out["circuit"]["limited"], true) << out.dump();
        EXPECT_TRUE(out["rtt_ms"].is_number()) << out.dump();
        EXPECT_EQ(out["identify"]["agentVersion"], "quibex-p2p/0.1.0") << out.dump();
        auto any_in = [](const relay::InboundCircuitEstablished&) { return true; };
        co_await b.wait_relay<relay::InboundCircuitEstablished>(any_in);
      },
      4, 90s);
}

}  // namespace
}  // namespace quibex::p2p::test
