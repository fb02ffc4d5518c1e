// Mesh upkeep and gossip between swarms on 127.0.0.1: an over-full mesh is pruned back to D
// and the pruned peers keep their back-off, a peer outside the mesh gets a message through
// IHAVE/IWANT alone, and only mesh peers keep their connection from going idle.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/tests/protocols/gossipsub/gossip_node.hpp"
#include "p2p/tests/transport/run_async.hpp"

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A hub whose mesh holds D = `d` peers (D_low 1, D_high `high`) and `n` leaves connected to it
// alone, all subscribed.
struct Star {
  Star(asio::any_io_executor pool, std::size_t d, std::size_t high, std::size_t n) : hub(pool, hub_config(d, high)) {
    for (std::size_t i = 0; i < n; ++i) leaves.push_back(std::make_unique<GossipPeer>(pool));
  }

  static gossipsub::Config hub_config(std::size_t d, std::size_t high) {
    auto config = fast_gossip_config();
    config.mesh_n = d;
    config.mesh_n_low = 1;
    config.mesh_n_high = high;
    config.mesh_outbound_min = 0;
    return config;
  }

  asio::awaitable<void> connect() { co_await connect_leaves(0, leaves.size()); }

  // Connects leaves [first, last) and waits until the hub has heard their subscriptions.
  asio::awaitable<void> connect_leaves(std::size_t first, std::size_t last) {
    if (!hub_address) {
      co_await hub.subscribe(kTopic);
      hub_address = co_await hub.node.listen_with_peer_id();
    }
    for (std::size_t i = first; i < last; ++i) {
      co_await leaves[i]->subscribe(kTopic);
      co_await leaves[i]->dial(*hub_address);
    }
    for (std::size_t i = first; i < last; ++i) co_await hub.knows_subscription(leaves[i]->id(), kTopic);
  }

  GossipPeer hub;
  std::vector<std::unique_ptr<GossipPeer>> leaves;
  std::optional<Multiaddr> hub_address;
};

asio::awaitable<std::vector<PeerId>> settled_mesh(GossipPeer& hub, std::size_t size) {
  return hub.mesh_when([size](const std::vector<PeerId>& members) { return members.size() == size; });
}

asio::awaitable<void> anOverfullMeshIsPrunedToDAndStaysThere() {
  auto pool = co_await asio::this_coro::executor;
  Star star(pool, /*d=*/2, /*high=*/3, /*n=*/4);
  // Three leaves graft the hub (their only peer): a mesh of D_high is not over-full, so it
  // stays whole however the grafts and heartbeats interleave.
  co_await star.connect_leaves(0, 3);
  co_await settled_mesh(star.hub, 3);
  // The fourth makes it over-full; the next heartbeat prunes it to D, not to D_high. (All
  // leaves joining at once would race the heartbeat: one pruning four leaves to two and a
  // late fifth graft would leave a legitimate mesh of three.)
  co_await star.connect_leaves(3, 4);
  const auto kept = co_await settled_mesh(star.hub, 2);
  // Several heartbeats on, the pruned leaves have kept their back-off and not grafted again.
  co_await async::sleep_for(400ms);
  const auto later = co_await star.hub.mesh();
  EXPECT_EQ(later.size(), 2u);
  EXPECT_TRUE(std::is_permutation(later.begin(), later.end(), kept.begin(), kept.end()));
  for (auto& leaf : star.leaves) {
    const auto leaf_mesh = co_await leaf->mesh();
    EXPECT_EQ(contains(leaf_mesh, star.hub.id()), contains(kept, leaf->id())) << leaf->id().to_string();
  }
}

TEST(GossipsubMesh, AnOverfullMeshIsPrunedToDAndStaysThere) { run_async(anOverfullMeshIsPrunedToDAndStaysThere); }

asio::awaitable<void> peersOutsideTheMeshGetMessagesByGossip() {
  auto pool = co_await asio::this_coro::executor;
  Star star(pool, /*d=*/1, /*high=*/1, /*n=*/4);
  co_await star.connect();
  const auto kept = co_await settled_mesh(star.hub, 1);
  co_await async::sleep_for(200ms);

  // The publisher floods to the hub, which forwards to its one mesh peer only; the others
  // hear of the message in the hub's IHAVE and ask for it.
  auto& publisher = *star.leaves.front();
  const auto data = bytes_of("by gossip");
  auto published = co_await publisher.publish(kTopic, data);
  CO_ASSERT_TRUE(published.has_value());
  std::size_t outside = 0;
  for (std::size_t i = 1; i < star.leaves.size(); ++i) {
    auto& leaf = *star.leaves[i];
    if (contains(kept, leaf.id())) continue;
    ++outside;
    auto match = [data](const gossipsub::Message& event) { return event.message.data == data; };
    const auto received = co_await wait_event<gossipsub::Message>(leaf.node, match);
    EXPECT_EQ(received.propagation_source, star.hub.id());
    EXPECT_EQ(received.message.source, publisher.id());
  }
  EXPECT_GE(outside, 2u);
}

TEST(GossipsubMesh, PeersOutsideTheMeshGetMessagesByGossip) { run_async(peersOutsideTheMeshGetMessagesByGossip); }

asio::awaitable<void> meshPeersAreKeptConnectedAndOthersGoIdle() {
  auto pool = co_await asio::this_coro::executor;
  auto swarm_config = fast_swarm_config();
  swarm_config.idle_connection_timeout = 300ms;
  GossipPeer a(pool, fast_gossip_config(), swarm_config), b(pool), c(pool);
  co_await a.subscribe(kTopic);
  co_await b.subscribe(kTopic);
  co_await c.subscribe("quibex-stats");
  const auto b_address = co_await b.node.listen_with_peer_id();
  const auto c_address = co_await c.node.listen_with_peer_id();
  co_await a.dial(b_address);
  co_await a.dial(c_address);
  co_await a.knows_subscription(b.id(), kTopic);
  co_await a.knows_subscription(c.id(), "quibex-stats");

  const auto c_id = c.id();
  co_await a.node.wait_for<ConnectionClosed>([&](const ConnectionClosed& e) { return e.peer == c_id; });
  co_await async::sleep_for(700ms);
  const auto b_id = b.id();
  EXPECT_TRUE(a.node.recorded<ConnectionClosed>([&](const ConnectionClosed& e) { return e.peer == b_id; }).empty());
  const auto a_mesh = co_await a.mesh();
  EXPECT_EQ(a_mesh, std::vector<PeerId>{b_id});
}

TEST(GossipsubMesh, MeshPeersAreKeptConnectedAndOthersGoIdle) { run_async(meshPeersAreKeptConnectedAndOthersGoIdle); }

}  // namespace
}  // namespace quibex::p2p::test
