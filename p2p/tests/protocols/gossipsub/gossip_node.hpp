#pragma once
// A swarm running the gossip layer for tests, plus an address book the test fills so that the
// layer's dials of explicit peers by id can find them.

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// the coroutine test bodies that use this, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/protocols/gossipsub/gossipsub_behaviour.hpp"
#include "p2p/tests/core/test_fixtures.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"

namespace quibex::p2p::test {

class GossipWithAddresses final : public NetworkBehaviour {
 public:
  using Event = gossipsub::Event;

  GossipWithAddresses(Keypair key, gossipsub::Config config) : gossip(std::move(key), std::move(config)) {}

  void attach(SwarmContext& context) override { gossip.attach(context); }
  void on_swarm_event(const FromSwarm& event) override { gossip.on_swarm_event(event); }
  Result<std::vector<Multiaddr>, ConnectionDenied> extra_dial_addresses(ConnectionId, const std::optional<PeerId>& peer,
                                                                        std::span<const Multiaddr>, Endpoint) override {
    if (!peer) return std::vector<Multiaddr>{};
    auto it = addresses.find(*peer);
    return it == addresses.end() ? std::vector<Multiaddr>{} : it->second;
  }
  std::vector<std::string> inbound_protocols(ConnectionId connection) const override {
    return gossip.inbound_protocols(connection);
  }
  void on_inbound_stream(InboundStream stream) override { gossip.on_inbound_stream(std::move(stream)); }
  bool keep_alive(ConnectionId connection) const override { return gossip.keep_alive(connection); }
  PollResult<Event> poll() { return gossip.poll(); }

  gossipsub::Behaviour gossip;
  std::unordered_map<PeerId, std::vector<Multiaddr>> addresses;  // touched on the strand only
};

using GossipSwarm = Swarm<GossipWithAddresses>;

inline const std::string kTopic = "quibex-files";

// Short heartbeats so that meshes form within a test; the node's transmit size.
inline gossipsub::Config fast_gossip_config() {
  gossipsub::Config config;
  config.max_transmit_size = 2'097'152;
  config.heartbeat_interval = std::chrono::milliseconds(50);
  return config;
}

// The key is made first: the swarm's identity and the signer must be the same.
struct GossipPeer {
  explicit GossipPeer(boost::asio::any_io_executor pool, gossipsub::Config config = fast_gossip_config(),
                      SwarmConfig swarm = fast_swarm_config(), Keypair k = Keypair::generate_ed25519())
      : key(k), node(pool, std::move(swarm), std::make_unique<GossipWithAddresses>(k, std::move(config)), k) {}

  const PeerId& id() const { return node.peer_id(); }

  boost::asio::awaitable<void> subscribe(std::string topic) {
    auto ok = co_await on_node(
        node, [&topic](GossipSwarm& swarm) { return swarm.behaviour().gossip.subscribe(topic).has_value(); });
    EXPECT_TRUE(ok) << topic;
  }

  boost::asio::awaitable<Result<gossipsub::MessageId, gossipsub::PublishError>> publish(
      std::string topic, std::vector<std::uint8_t> data) {
    auto result = co_await on_node(
        node, [&topic, &data](GossipSwarm& swarm) { return swarm.behaviour().gossip.publish(topic, std::move(data)); });
    co_return result;
  }

  boost::asio::awaitable<void> dial(Multiaddr address) {
    auto ok = co_await on_node(
        node, [&address](GossipSwarm& swarm) { return swarm.dial(DialOpts::to_address(address)).has_value(); });
    EXPECT_TRUE(ok) << address.to_string();
  }

  boost::asio::awaitable<std::vector<PeerId>> mesh(std::string topic = kTopic) {
    auto members =
        co_await on_node(node, [&topic](GossipSwarm& swarm) { return swarm.behaviour().gossip.mesh_peers(topic); });
    co_return members;
  }

  // The mesh once `settled` holds for it; the test's time limit bounds the wait.
  template <class Settled>
  boost::asio::awaitable<std::vector<PeerId>> mesh_when(Settled settled, std::string topic = kTopic) {
    for (;;) {
      auto members = co_await mesh(topic);
      if (settled(members)) co_return members;
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until this node has heard that `peer` joined `topic`.
  boost::asio::awaitable<void> knows_subscription(const PeerId& peer, std::string topic) {
    auto match = [peer, topic](const gossipsub::Subscribed& event) {
      return event.peer == peer && event.topic == topic;
    };
    co_await wait_event<gossipsub::Subscribed>(node, match);
  }

  Keypair key;
  TestNode<GossipWithAddresses> node;
};

}  // namespace quibex::p2p::test
