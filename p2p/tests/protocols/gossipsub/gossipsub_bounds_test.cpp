// What peers can make the gossip layer keep: subscriptions to topics we did not join stay
// within their limits and never become meshes, a back-off is kept only for a mesh we keep, and
// explicit peers are capped with the oldest forgotten.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "p2p/protocols/gossipsub/gossipsub_behaviour.hpp"
#include "p2p/protocols/gossipsub/gossipsub_state.hpp"
#include "p2p/tests/core/test_fixtures.hpp"
#include "p2p/tests/protocols/autonat/fake_swarm_context.hpp"

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;

const std::string kJoined = "quibex-files";

// The gossip state of a node that joined kJoined, fed RPCs by hand.
struct HandFedGossip {
  explicit HandFedGossip(gossipsub::Config config) : state(Keypair::generate_ed25519(), std::move(config)) {
    state.context = &context;
    state.subscribed.insert(kJoined);
    state.mesh[kJoined];
  }

  PeerId connect() {
    const auto peer = random_peer();
    state.peers[peer] = std::make_shared<gossipsub::detail::Peer>(io.get_executor());
    return peer;
  }

  void send(const PeerId& peer, const std::vector<std::string>& topics, bool subscribe = true) {
    gossipsub::Rpc rpc;
    for (const auto& topic : topics) rpc.subscriptions.push_back(gossipsub::Subscription{subscribe, topic});
    state.handle_rpc(peer, rpc);
  }

  std::size_t topics_of(const PeerId& peer) const { return state.peers.at(peer)->topics.size(); }

  asio::io_context io;
  FakeSwarmContext context{io.get_executor()};
  gossipsub::detail::State state;
};

std::vector<std::string> junk(int first, int last) {
  std::vector<std::string> topics;
  for (int n = first; n < last; ++n) topics.push_back("junk-" + std::to_string(n));
  return topics;
}

TEST(GossipsubBounds, TopicsWeDidNotJoinStayWithinTheirLimitsAndMakeNoMesh) {
  gossipsub::Config config;
  config.max_foreign_topics_per_peer = 3;
  config.max_foreign_subscriptions = 5;
  HandFedGossip gossip(config);
  auto& state = gossip.state;

  const auto a = gossip.connect();
  auto flood = junk(0, 1000);
  flood.push_back(kJoined);  // after the junk: a joined topic is always taken
  gossip.send(a, flood);
  EXPECT_EQ(gossip.topics_of(a), 4u);
  EXPECT_EQ(state.mesh.size(), 1u);
  EXPECT_TRUE(state.mesh.at(kJoined).count(a));

  const auto b = gossip.connect();
  gossip.send(b, junk(0, 1000));
  EXPECT_EQ(gossip.topics_of(b), 2u);  // all peers together are at their limit
  gossip.send(a, junk(0, 1), /*subscribe=*/false);
  gossip.send(b, junk(500, 501));
  EXPECT_EQ(gossip.topics_of(b), 3u);

  // A PRUNE for a topic without our mesh leaves no back-off behind.
  gossipsub::Rpc prune;
  prune.prune.push_back(gossipsub::Prune{"junk-1", 60});
  state.handle_rpc(a, prune);
  EXPECT_EQ(state.backoff.count("junk-1"), 0u);
  EXPECT_EQ(state.mesh.size(), 1u);

  // A peer that goes gives its share back; a topic we join stops counting as foreign.
  state.forget_peer(a);
  const auto c = gossip.connect();
  gossip.send(c, junk(0, 1000));
  EXPECT_EQ(gossip.topics_of(c), 2u);
  EXPECT_EQ(state.foreign_subscriptions, 5u);
  state.subscribed.insert("junk-0");
  state.joined("junk-0");  // b and c follow it
  EXPECT_EQ(state.foreign_subscriptions, 3u);
  EXPECT_EQ(state.peers.at(c)->foreign_topics, 1u);
}

TEST(GossipsubBounds, ExplicitPeersBeyondTheCapForgetTheOldest) {
  asio::io_context io;
  FakeSwarmContext context(io.get_executor());
  gossipsub::Config config;
  config.max_explicit_peers = 3;
  gossipsub::Behaviour behaviour(Keypair::generate_ed25519(), config);
  behaviour.attach(context);
  // Each peer added and not connected is dialled.
  const auto dials_to = [&](const PeerId& peer) {
    std::size_t dials = 0;
    while (auto item = behaviour.poll()) {
      const auto* action = std::get_if<SwarmAction>(&*item);
      const auto* dial = action ? std::get_if<DialAction>(action) : nullptr;
      if (dial && dial->opts.peer == peer) ++dials;
    }
    return dials;
  };

  std::vector<PeerId> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(random_peer());
    behaviour.add_explicit_peer(peers.back());
    EXPECT_EQ(dials_to(peers.back()), 1u);
  }
  behaviour.add_explicit_peer(peers[1]);  // still explicit
  EXPECT_EQ(dials_to(peers[1]), 0u);
  behaviour.add_explicit_peer(peers[0]);  // forgotten by the fourth: new again
  EXPECT_EQ(dials_to(peers[0]), 1u);
}

}  // namespace
}  // namespace quibex::p2p::test
