// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// these test bodies, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// DCUtR over a real circuit: B listens through the reference seed's relay, A reaches it there,
// B starts the hole punch and A, dialling at the address B offered, ends up directly connected.

#include "p2p/protocols/dcutr/dcutr_behaviour.hpp"
#include "p2p/protocols/relay/circuit_address.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/protocols/identify/reference_seed.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using PunchStack = ComposedBehaviour<relay::Behaviour, dcutr::Behaviour>;
using PunchNode = TestNode<PunchStack>;

struct Puncher {
  std::unique_ptr<PunchNode> node;
  std::unique_ptr<Transport> relay_transport;
};

Puncher puncher(asio::any_io_executor pool) {
  auto key = Keypair::generate_ed25519();
  const auto peer = PeerId::from_public_key(key.public_key());
  auto client = relay::make_client(peer);
  auto stack = std::make_unique<PunchStack>(std::move(client.behaviour), std::make_unique<dcutr::Behaviour>(peer));
  return {std::make_unique<PunchNode>(std::move(pool), fast_swarm_config(), std::move(stack), std::move(key)),
          std::move(client.transport)};
}

// Listens directly and holds that address as external: what a hole punch offers the other side.
asio::awaitable<Multiaddr> listen_with_relay_client(Puncher& p) {
  const auto direct = co_await p.node->listen();
  auto transport = std::make_shared<std::unique_ptr<Transport>>(std::move(p.relay_transport));
  // Named rather than built inside the co_await: GCC 12 destroys such temporaries twice.
  auto install = [transport, direct](Swarm<PunchStack>& swarm) {
    swarm.core().add_transport(std::move(*transport));
    swarm.add_external_address(direct);
    return true;
  };
  co_await on_node(*p.node, std::move(install));
  co_return direct;
}

TEST(DcutrRelayInterop, APeerReachedThroughTheSeedsRelayIsThenReachedDirectly) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    auto a = puncher(pool);
    auto b = puncher(pool);
    co_await listen_with_relay_client(a);
    const auto b_direct = co_await listen_with_relay_client(b);

    const auto circuit = relay::circuit_of(seed.address);
    auto listen = [circuit](Swarm<PunchStack>& swarm) { return swarm.listen_on(circuit).has_value(); };
    auto listening = co_await on_node(*b.node, std::move(listen));
    CO_ASSERT_TRUE(listening);
    auto relayed = [](const NewListenAddr& fresh) { return fresh.address.is_relayed(); };
    co_await b.node->wait_for<NewListenAddr>(relayed);

    const auto b_peer = b.node->peer_id();
    const auto target = circuit.with(Component::p2p(b_peer));
    auto dial = [target](Swarm<PunchStack>& swarm) { return swarm.dial(DialOpts::to_address(target)).has_value(); };
    auto started = co_await on_node(*a.node, std::move(dial));
    CO_ASSERT_TRUE(started);
    auto over_the_circuit = [b_peer](const ConnectionEstablished& e) {
      return e.peer == b_peer && e.endpoint.remote_address.is_relayed();
    };
    co_await a.node->wait_for<ConnectionEstablished>(over_the_circuit);

    auto succeeded = [](const dcutr::Behaviour::Event& event) { return event.result.has_value(); };
    const auto punched = co_await wait_event<dcutr::Behaviour::Event>(*a.node, succeeded, 20s);
    EXPECT_EQ(punched.remote_peer_id, b_peer);
    const ConnectionId direct_id = *punched.result;
    auto is_direct = [direct_id](const ConnectionEstablished& e) { return e.connection == direct_id; };
    const auto direct = co_await a.node->wait_for<ConnectionEstablished>(is_direct);
    EXPECT_EQ(direct.peer, b_peer);
    EXPECT_FALSE(direct.endpoint.remote_address.is_relayed());
    EXPECT_EQ(direct.endpoint.remote_address.tcp_port(), b_direct.tcp_port());
  });
}

}  // namespace
}  // namespace quibex::p2p::test
