// DCUtR between two swarms over a connection both take as relayed (a loopback stand-in for a
// relay): the side that accepted it starts the exchange, and the other side's dial at the
// address it was offered gives a direct connection.

#include "p2p/protocols/dcutr/dcutr_behaviour.hpp"
#include "p2p/protocols/dcutr/hole_punch.hpp"
#include "p2p/tests/protocols/dcutr/loopback_relay_transport.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using DcutrNode = TestNode<dcutr::Behaviour>;

std::unique_ptr<DcutrNode> dcutr_node(asio::any_io_executor pool) {
  auto key = Keypair::generate_ed25519();
  auto behaviour = std::make_unique<dcutr::Behaviour>(PeerId::from_public_key(key.public_key()));
  return std::make_unique<DcutrNode>(std::move(pool), fast_swarm_config(), std::move(behaviour), std::move(key));
}

// Listens directly, holds that address as external, and can take part in "relayed" connections.
asio::awaitable<Multiaddr> listen_with_loopback_relay(DcutrNode& node, asio::any_io_executor pool) {
  const auto direct = co_await node.listen();
  co_await on_node(node, [&](Swarm<dcutr::Behaviour>& swarm) {
    swarm.core().add_transport(std::make_unique<LoopbackRelayTransport>(pool));
    swarm.add_external_address(direct);
    return true;
  });
  co_return direct;
}

TEST(DcutrSwarm, TheDialledSideConnectsDirectlyAtTheAddressOffered) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    auto a = dcutr_node(pool);
    auto b = dcutr_node(pool);
    co_await listen_with_loopback_relay(*a, pool);
    const auto b_direct = co_await listen_with_loopback_relay(*b, pool);
    const auto circuit_listen = Multiaddr::parse("/ip4/127.0.0.1/tcp/0/p2p-circuit").value();
    auto listening = co_await on_node(*b, [&](Swarm<dcutr::Behaviour>& swarm) { return swarm.listen_on(circuit_listen).has_value(); });
    CO_ASSERT_TRUE(listening);
    auto relayed = [](const NewListenAddr& fresh) { return fresh.address.is_relayed(); };
    const auto fresh = co_await b->wait_for<NewListenAddr>(relayed);
    const auto& b_circuit = fresh.address;

    // A reaches B "through the relay"; B, which accepted, starts the exchange.
    const auto b_peer = b->peer_id();
    const auto target = b_circuit.with(Component::p2p(b_peer));
    auto started = co_await on_node(*a, [&](Swarm<dcutr::Behaviour>& swarm) {
      return swarm.dial(DialOpts::to_address(target)).has_value();
    });
    CO_ASSERT_TRUE(started);

    auto succeeded = [](const dcutr::Behaviour::Event& event) { return event.result.has_value(); };
    const auto event = co_await wait_event<dcutr::Behaviour::Event>(*a, succeeded);
    EXPECT_EQ(event.remote_peer_id, b_peer);
    const ConnectionId direct_id = *event.result;
    auto is_direct = [direct_id](const ConnectionEstablished& established) { return established.connection == direct_id; };
    const auto direct = co_await a->wait_for<ConnectionEstablished>(is_direct);
    EXPECT_EQ(direct.peer, b_peer);
    EXPECT_FALSE(direct.endpoint.remote_address.is_relayed());
    EXPECT_EQ(direct.endpoint.remote_address.tcp_port(), b_direct.tcp_port());
    EXPECT_TRUE(direct.endpoint.is_dialer());
  });
}

}  // namespace
}  // namespace quibex::p2p::test
