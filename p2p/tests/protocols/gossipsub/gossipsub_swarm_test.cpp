// The gossip layer between swarms on 127.0.0.1: messages travel a line of three nodes through
// the middle one, publications that cannot go anywhere or are too large are refused, forged,
// unsigned and oversized input from a peer is dropped, and explicit peers get every message
// of their topics from outside the mesh and are dialled again when they drop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "p2p/core/varint.hpp"
#include "p2p/protocols/gossipsub/gossipsub_codec.hpp"
#include "p2p/tests/protocols/gossipsub/gossip_node.hpp"
#include "p2p/tests/protocols/identify/scripted_behaviour.hpp"
#include "p2p/tests/transport/run_async.hpp"

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gossipsub::PublishError;

std::vector<gossipsub::Message> messages_at(GossipPeer& peer) { return events_of<gossipsub::Message>(peer.node); }

asio::awaitable<gossipsub::Message> message_with(GossipPeer& peer, Bytes data) {
  auto match = [data](const gossipsub::Message& event) { return event.message.data == data; };
  auto found = co_await wait_event<gossipsub::Message>(peer.node, match);
  co_return found;
}

asio::awaitable<void> messageCrossesALineThroughTheMiddleNode() {
  auto pool = co_await asio::this_coro::executor;
  GossipPeer a(pool), b(pool), c(pool);
  co_await a.subscribe(kTopic);
  co_await b.subscribe(kTopic);
  co_await c.subscribe(kTopic);
  const auto b_address = co_await b.node.listen_with_peer_id();
  co_await a.dial(b_address);
  co_await c.dial(b_address);
  co_await a.knows_subscription(b.id(), kTopic);
  co_await b.knows_subscription(c.id(), kTopic);

  const auto data = pattern(5000, 1);
  auto published = co_await a.publish(kTopic, data);
  CO_ASSERT_TRUE(published.has_value());
  const auto at_c = co_await message_with(c, data);
  EXPECT_EQ(at_c.message.source, a.id());
  EXPECT_EQ(at_c.propagation_source, b.id());
  EXPECT_EQ(at_c.message.topic, kTopic);
  EXPECT_EQ(at_c.message_id, *published);
  const auto at_b = co_await message_with(b, data);
  EXPECT_EQ(at_b.propagation_source, a.id());

  // B became the mesh of both ends (GRAFTs both ways), and nothing came back to A.
  auto b_mesh = co_await b.mesh();
  EXPECT_TRUE(contains(b_mesh, a.id()) && contains(b_mesh, c.id()));
  auto a_mesh = co_await a.mesh();
  EXPECT_EQ(a_mesh, std::vector<PeerId>{b.id()});

  // A second message follows, and each end saw each message once.
  const auto second = pattern(10, 2);
  auto second_published = co_await c.publish(kTopic, second);
  CO_ASSERT_TRUE(second_published.has_value());
  co_await message_with(a, second);
  co_await async::sleep_for(200ms);
  EXPECT_EQ(messages_at(a).size(), 1u);
  EXPECT_EQ(messages_at(c).size(), 1u);
  EXPECT_EQ(messages_at(b).size(), 2u);
}

TEST(GossipsubSwarm, MessageCrossesALineThroughTheMiddleNode) { run_async(messageCrossesALineThroughTheMiddleNode); }

asio::awaitable<void> publishIsRefusedWithoutSubscribedPeersOrWhenTooLarge() {
  auto pool = co_await asio::this_coro::executor;
  GossipPeer a(pool), b(pool);
  co_await a.subscribe(kTopic);
  auto lone = co_await a.publish(kTopic, bytes_of("nobody"));
  CO_ASSERT_TRUE(!lone.has_value());
  EXPECT_EQ(lone.error().debug(), "NoPeersSubscribedToTopic");

  // A connected peer on another topic does not count.
  co_await b.subscribe("quibex-stats");
  const auto b_address = co_await b.node.listen_with_peer_id();
  co_await a.dial(b_address);
  co_await a.knows_subscription(b.id(), "quibex-stats");
  auto elsewhere = co_await a.publish(kTopic, bytes_of("nobody"));
  CO_ASSERT_TRUE(!elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().debug(), "NoPeersSubscribedToTopic");

  // A topic we never joined goes to the fanout.
  auto fanout = co_await a.publish("quibex-stats", bytes_of("stats"));
  EXPECT_TRUE(fanout.has_value());
  co_await message_with(b, bytes_of("stats"));

  co_await b.subscribe(kTopic);
  co_await a.knows_subscription(b.id(), kTopic);
  auto too_large = co_await a.publish(kTopic, Bytes(2'097'153, 'x'));
  CO_ASSERT_TRUE(!too_large.has_value());
  EXPECT_EQ(too_large.error().debug(), "MessageTooLarge");

  // Large messages within the limit go through: the receiver takes frames of that size.
  const auto large = pattern(2'000'000, 3);
  auto large_published = co_await a.publish(kTopic, large);
  CO_ASSERT_TRUE(large_published.has_value());
  co_await message_with(b, large);
}

TEST(GossipsubSwarm, PublishIsRefusedWithoutSubscribedPeersOrWhenTooLarge) {
  run_async(publishIsRefusedWithoutSubscribedPeersOrWhenTooLarge);
}

TEST(GossipsubSwarm, PublishErrorsHaveTheirDebugForms) {
  struct Case {
    PublishError error;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {{PublishError::Kind::Duplicate}, "Duplicate"},
      {{PublishError::Kind::SigningError, "no key"}, "SigningError(no key)"},
      {{PublishError::Kind::NoPeersSubscribedToTopic}, "NoPeersSubscribedToTopic"},
      {{PublishError::Kind::MessageTooLarge}, "MessageTooLarge"},
      {{PublishError::Kind::TransformFailed, "bad"}, "TransformFailed(bad)"},
      {{PublishError::Kind::AllQueuesFull, {}, 3}, "AllQueuesFull(3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

// A peer that speaks the wire protocol by hand: it takes the gossip node's stream and sends
// frames of its own making.
struct HandPeer {
  // One that does not `read` what it is sent holds the stream open unread; it accepts one
  // version of the protocol.
  explicit HandPeer(asio::any_io_executor pool, bool read = true, std::string accepts = gossipsub::kProtocolV11)
      : reads(read),
        node(pool, fast_swarm_config(),
             std::make_unique<ScriptedBehaviour>(std::vector<std::string>{accepts},
                                                 [this](InboundStream inbound) { return take(std::move(inbound)); }),
             key) {}

  asio::awaitable<void> take(InboundStream inbound) {
    if (!reads) {
      streams.push_back(std::move(inbound.stream));
      co_return;
    }
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      const auto n = co_await inbound.stream->read_some(buffer);
      if (n == 0) co_return;
    }
  }

  // Opens a gossip stream to `peer` and writes `bytes` on it; the stream stays open.
  asio::awaitable<void> send(PeerId peer, std::vector<std::uint8_t> bytes,
                             std::string protocol = gossipsub::kProtocolV11) {
    auto step = [&](Swarm<ScriptedBehaviour>& swarm) { return write(swarm, peer, bytes, protocol); };
    auto ok = co_await task_on_node(node, step);
    EXPECT_TRUE(ok);
  }

  asio::awaitable<bool> write(Swarm<ScriptedBehaviour>& swarm, PeerId peer, std::vector<std::uint8_t> bytes,
                              std::string protocol) {
    auto& context = swarm.behaviour().context();
    const auto connections = context.connections_to(peer);
    if (connections.empty()) co_return false;
    std::vector<std::string> protocols{protocol};
    auto opened = co_await context.open_stream(connections.front(), std::move(protocols));
    if (!opened) co_return false;
    streams.push_back(std::move(opened).value());
    co_await streams.back()->write_all(bytes);
    co_return true;
  }

  const PeerId& id() const { return node.peer_id(); }

  const bool reads;
  Keypair key = Keypair::generate_ed25519();  // before the node, which is built with it
  TestNode<ScriptedBehaviour> node;
  std::vector<std::unique_ptr<SwarmStream>> streams;  // touched on the node's strand only
};

asio::awaitable<void> aPeerWithoutTheProtocolIsReported() {
  auto pool = co_await asio::this_coro::executor;
  GossipPeer a(pool);
  TestNode<ScriptedBehaviour> mute(pool, fast_swarm_config(), ScriptedBehaviour::mute());
  co_await a.subscribe(kTopic);
  const auto address = co_await mute.listen_with_peer_id();
  co_await a.dial(address);
  const auto event = co_await wait_event<gossipsub::GossipsubNotSupported>(a.node);
  EXPECT_EQ(event.peer, mute.peer_id());
  auto refused = co_await a.publish(kTopic, bytes_of("x"));
  CO_ASSERT_TRUE(!refused.has_value());
  EXPECT_EQ(refused.error().debug(), "NoPeersSubscribedToTopic");
}

TEST(GossipsubSwarm, APeerWithoutTheProtocolIsReported) { run_async(aPeerWithoutTheProtocolIsReported); }

asio::awaitable<void> aPeerThatDoesNotReadFillsItsQueueAndNoMore() {
  auto pool = co_await asio::this_coro::executor;
  auto config = fast_gossip_config();
  config.max_queued_rpcs = 3;
  GossipPeer a(pool, config);
  // It speaks only the older version: A's stream to it must settle for that.
  HandPeer stuck(pool, /*read=*/false, gossipsub::kProtocolV10);
  const auto address = co_await a.node.listen_with_peer_id();
  auto dialled = co_await on_node(stuck.node, [&](Swarm<ScriptedBehaviour>& swarm) {
    return swarm.dial(DialOpts::to_address(address)).has_value();
  });
  CO_ASSERT_TRUE(dialled);
  co_await stuck.node.wait_for<ConnectionEstablished>();
  gossipsub::Rpc join;
  join.subscriptions.push_back({true, kTopic});
  co_await stuck.send(a.id(), gossipsub::frame_rpc(join));
  co_await a.knows_subscription(stuck.id(), kTopic);

  // The stream's flow-control window fills, then the queue; beyond it publications are refused.
  std::optional<PublishError> refusal;
  std::size_t accepted = 0;
  for (int i = 0; i < 200 && !refusal; ++i) {
    auto result = co_await a.publish(kTopic, pattern(100'000, static_cast<std::uint32_t>(i)));
    if (result) {
      ++accepted;
    } else {
      refusal = result.error();
    }
    co_await async::sleep_for(2ms);
  }
  CO_ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->debug(), "AllQueuesFull(1)");
  EXPECT_GE(accepted, 3u);
  auto dropped = co_await on_node(a.node, [](GossipSwarm& swarm) { return swarm.behaviour().gossip.dropped_rpcs(); });
  EXPECT_GE(dropped, 1u);
}

TEST(GossipsubSwarm, APeerThatDoesNotReadFillsItsQueueAndNoMore) {
  run_async(aPeerThatDoesNotReadFillsItsQueueAndNoMore);
}

gossipsub::RawMessage signed_by(const Keypair& key, std::uint64_t seqno, std::string data) {
  return gossipsub::sign_message(key, seqno, kTopic, bytes_of(data));
}

asio::awaitable<void> forgedUnsignedAndOversizedInputIsDropped() {
  auto pool = co_await asio::this_coro::executor;
  auto config = fast_gossip_config();
  config.max_transmit_size = 4096;
  GossipPeer b(pool, config), c(pool, config);
  HandPeer hand(pool);
  co_await b.subscribe(kTopic);
  co_await c.subscribe(kTopic);
  const auto b_address = co_await b.node.listen_with_peer_id();
  co_await c.dial(b_address);
  co_await b.knows_subscription(c.id(), kTopic);
  auto dialled = co_await on_node(hand.node, [&](Swarm<ScriptedBehaviour>& swarm) {
    return swarm.dial(DialOpts::to_address(b_address)).has_value();
  });
  CO_ASSERT_TRUE(dialled);
  co_await hand.node.wait_for<ConnectionEstablished>();

  auto forged = signed_by(hand.key, 1, "forged");
  forged.data = bytes_of("FORGED");
  auto unsigned_message = signed_by(hand.key, 2, "unsigned");
  unsigned_message.signature.reset();
  // Claims C as its source but is signed by the hand peer.
  auto impostor = signed_by(hand.key, 3, "impostor");
  impostor.from = c.id().bytes();
  gossipsub::Rpc rpc;
  rpc.subscriptions.push_back({true, kTopic});
  rpc.messages = {forged, unsigned_message, impostor, signed_by(hand.key, 4, "genuine")};
  co_await hand.send(b.id(), gossipsub::frame_rpc(rpc));

  const auto genuine = co_await message_with(b, bytes_of("genuine"));
  EXPECT_EQ(genuine.message.source, hand.id());
  co_await message_with(c, bytes_of("genuine"));
  co_await async::sleep_for(200ms);
  EXPECT_EQ(messages_at(b).size(), 1u);
  EXPECT_EQ(messages_at(c).size(), 1u);

  // A frame over the limit ends the stream: what follows on it is never read ...
  gossipsub::Rpc huge;
  huge.messages = {signed_by(hand.key, 5, std::string(5000, 'h'))};
  auto bytes = gossipsub::frame_rpc(huge);
  gossipsub::Rpc after;
  after.messages = {signed_by(hand.key, 6, "after the big one")};
  const auto tail = gossipsub::frame_rpc(after);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  co_await hand.send(b.id(), bytes);
  // ... while a fresh stream (of the older version) is served as before.
  gossipsub::Rpc fresh;
  fresh.messages = {signed_by(hand.key, 7, "fresh stream")};
  co_await hand.send(b.id(), gossipsub::frame_rpc(fresh), gossipsub::kProtocolV10);
  co_await message_with(b, bytes_of("fresh stream"));
  co_await async::sleep_for(200ms);
  for (const auto& event : messages_at(b)) {
    EXPECT_NE(text_of(event.message.data), "after the big one");
    EXPECT_LT(event.message.data.size(), 5000u);
  }
}

TEST(GossipsubSwarm, ForgedUnsignedAndOversizedInputIsDropped) { run_async(forgedUnsignedAndOversizedInputIsDropped); }

asio::awaitable<void> explicitPeersGetMessagesOutsideTheMeshAndAreDialledAgain() {
  auto pool = co_await asio::this_coro::executor;
  auto config = fast_gossip_config();
  config.check_explicit_peers_ticks = 2;
  GossipPeer a(pool), b(pool, config), c(pool);
  co_await a.subscribe(kTopic);
  co_await b.subscribe(kTopic);
  co_await c.subscribe(kTopic);
  const auto b_address = co_await b.node.listen_with_peer_id();
  const auto c_address = co_await c.node.listen_with_peer_id();
  const auto c_id = c.id();
  co_await on_node(b.node, [&](GossipSwarm& swarm) {
    swarm.behaviour().addresses[c_id] = {c_address};
    swarm.behaviour().gossip.add_explicit_peer(c_id);
    return true;
  });
  // Adding a disconnected explicit peer dials it.
  co_await b.node.wait_for<ConnectionEstablished>([&](const ConnectionEstablished& e) { return e.peer == c_id; });
  co_await a.dial(b_address);
  co_await b.knows_subscription(c_id, kTopic);
  co_await a.knows_subscription(b.id(), kTopic);
  co_await c.knows_subscription(b.id(), kTopic);

  // Several heartbeats later C is still outside B's mesh (and B refuses C's GRAFT), yet
  // gets A's message through B.
  co_await async::sleep_for(300ms);
  auto b_mesh = co_await b.mesh();
  EXPECT_FALSE(contains(b_mesh, c_id));
  EXPECT_TRUE(contains(b_mesh, a.id()));
  auto c_mesh = co_await c.mesh();
  EXPECT_FALSE(contains(c_mesh, b.id()));
  auto published = co_await a.publish(kTopic, bytes_of("to the explicit peer"));
  CO_ASSERT_TRUE(published.has_value());
  const auto at_c = co_await message_with(c, bytes_of("to the explicit peer"));
  EXPECT_EQ(at_c.propagation_source, b.id());
  EXPECT_EQ(at_c.message.source, a.id());

  // C drops the connection; B dials it again within a few heartbeats.
  co_await on_node(c.node, [&](GossipSwarm& swarm) { return swarm.core().disconnect_peer(b.id()); });
  co_await b.node.wait_for<ConnectionClosed>([&](const ConnectionClosed& e) { return e.peer == c_id; });
  co_await eventually([&] {
    return b.node.recorded<ConnectionEstablished>([&](const ConnectionEstablished& e) { return e.peer == c_id; })
               .size() >= 2;
  });
  const auto redialled =
      b.node.recorded<ConnectionEstablished>([&](const ConnectionEstablished& e) { return e.peer == c_id; });
  EXPECT_TRUE(redialled.back().endpoint.is_dialer());
}

TEST(GossipsubSwarm, ExplicitPeersGetMessagesOutsideTheMeshAndAreDialledAgain) {
  run_async(explicitPeersGetMessagesOutsideTheMeshAndAreDialledAgain);
}

// An explicit peer that sends nothing is let go after the idle time (and dialled again by the
// heartbeat), while the mesh peer's connection, just as quiet, stays for as long.
asio::awaitable<void> idleExplicitPeersAreClosedWhileMeshPeersStay() {
  auto pool = co_await asio::this_coro::executor;
  auto config = fast_gossip_config();
  config.check_explicit_peers_ticks = 2;
  auto swarm_config = fast_swarm_config();
  swarm_config.idle_connection_timeout = 300ms;
  GossipPeer a(pool), b(pool, config, swarm_config), c(pool);
  co_await a.subscribe(kTopic);
  co_await b.subscribe(kTopic);
  const auto b_address = co_await b.node.listen_with_peer_id();
  const auto c_address = co_await c.node.listen_with_peer_id();
  const auto c_id = c.id();
  const auto a_id = a.id();
  co_await a.dial(b_address);
  co_await b.mesh_when([&](const std::vector<PeerId>& members) { return contains(members, a_id); });
  co_await on_node(b.node, [&](GossipSwarm& swarm) {
    swarm.behaviour().addresses[c_id] = {c_address};
    swarm.behaviour().gossip.add_explicit_peer(c_id);
    return true;
  });
  const auto closed_c = [&](const ConnectionClosed& e) { return e.peer == c_id; };
  co_await b.node.wait_for<ConnectionClosed>(closed_c);
  // By the second close of C, A's connection has been quiet for well over the idle time.
  co_await eventually([&] { return b.node.recorded<ConnectionClosed>(closed_c).size() >= 2; });
  EXPECT_TRUE(b.node.recorded<ConnectionClosed>([&](const ConnectionClosed& e) { return e.peer == a_id; }).empty());
  auto b_mesh = co_await b.mesh();
  EXPECT_TRUE(contains(b_mesh, a_id));
}

TEST(GossipsubSwarm, IdleExplicitPeersAreClosedWhileMeshPeersStay) {
  run_async(idleExplicitPeersAreClosedWhileMeshPeersStay);
}

}  // namespace
}  // namespace quibex::p2p::test
