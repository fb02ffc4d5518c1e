// Gossip between nodes on 127.0.0.1 and its hand-over to the engine.
#include "engine/dht/gossip_forwarder.hpp"
#include "engine/log_targets.hpp"
#include "engine/tests/node/log_lines.hpp"
#include "engine/tests/node/node_fixture.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

namespace quibex::engine::test {
namespace {

using namespace std::chrono_literals;
using p2p::test::bytes_of;

// The next gossip message handed to the engine, or nothing within `limit`.
std::optional<PubsubMessage> next_message(async::Receiver<PubsubMessage>& receiver,
                                          std::chrono::milliseconds limit = 10s) {
  std::optional<PubsubMessage> message;
  wait_until([&] {
    bool closed = false;
    message = receiver.try_receive(closed);
    return message.has_value();
  }, limit);
  return message;
}

// Publishes until the mesh or the explicit peers take it (subscriptions travel on their own).
EngineResult<void> publish_when_heard(NodeTest& test, DhtClient& client, const std::string& topic, Bytes data) {
  EngineResult<void> published = engine_error("not tried");
  wait_until([&] {
    published = test.run(client.publish(topic, data));
    return published || published.error().message() != "NoPeersSubscribedToTopic";
  }, 2s);
  return published;
}

TEST_F(NodeTest, AMessageCrossesALineOfThreeNodesWithItsPublisherAsSource) {
  auto b = start("b");
  auto a = start("a", {b.address()});
  auto c = start("c", {b.address()});
  // b forwards to c only once c's subscription has reached it, which a cannot see: publish
  // again until c hears one.
  std::optional<PubsubMessage> received;
  for (int attempt = 0; attempt < 20 && !received; ++attempt) {
    auto published = publish_when_heard(*this, a.node.client, "quibex-files", bytes_of("hello"));
    ASSERT_TRUE(published) << published.error().message();
    received = next_message(*c.node.pubsub_rx, 500ms);
  }
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->topic, "quibex-files");
  EXPECT_EQ(received->data, bytes_of("hello"));
  EXPECT_EQ(received->source, a.node.peer_id);
}

TEST_F(NodeTest, PublishRefusalsAnswerWithTheirNames) {
  auto lone = start("lone");
  auto alone = run(lone.node.client.publish("quibex-files", bytes_of("x")));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "NoPeersSubscribedToTopic");

  auto b = start("b");
  auto a = start("a", {b.address()});
  ASSERT_TRUE(publish_when_heard(*this, a.node.client, "quibex-stats", bytes_of("{}")));
  auto too_large = run(a.node.client.publish("quibex-files", Bytes(2'097'153, 'x')));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "MessageTooLarge");
}

TEST_F(NodeTest, CommandsAreAnsweredWhileNobodyReadsTheGossipChannel) {
  auto b = start("b");
  auto a = start("a", {b.address()});
  ASSERT_TRUE(publish_when_heard(*this, a.node.client, "quibex-files", bytes_of("first")));
  constexpr int kMessages = 300;
  for (int i = 1; i < kMessages; ++i) {
    auto published = run(a.node.client.publish("quibex-files", bytes_of("message " + std::to_string(i))));
    ASSERT_TRUE(published) << published.error().message();
  }
  // B's engine reads nothing: once its channel is full, its loop still answers.
  ASSERT_TRUE(wait_until([&] { return b.node.pubsub_rx->queued() == kGossipChannelCapacity; }));
  const auto started_at = std::chrono::steady_clock::now();
  auto answer = run(b.node.client.get_record(bytes_of("kw:anything")));
  EXPECT_TRUE(answer) << answer.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 3s);

  int delivered = 0;
  while (next_message(*b.node.pubsub_rx, 2s)) ++delivered;
  EXPECT_EQ(delivered, kMessages);
}

// Nodes whose loop has nothing of its own to wake it for a long time: no tick, no identify.
class QuietLoopTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    auto timings = std::make_shared<Timings>(*timings_);
    timings->network_tick = std::chrono::hours(1);
    timings->identify_interval = std::chrono::hours(1);
    // Nor does the connection go idle between two publishes on a loaded machine: explicit gossip
    // peers do not keep it open.
    timings->idle_connection_timeout = std::chrono::hours(1);
    timings_ = timings;
  }
};

TEST_F(QuietLoopTest, HeldGossipFollowsAsSoonAsTheEngineReads) {
  log::ScopedCapture capture;
  auto b = start("b");
  auto a = start("a", {b.address()});
  ASSERT_TRUE(publish_when_heard(*this, a.node.client, "quibex-files", bytes_of("first")));
  // Enough to fill B's channel and its loop's own queue, and a few more that it drops: once
  // it has dropped them, every message has arrived and B's loop has nothing left to do.
  constexpr std::size_t kDropped = 5;
  constexpr std::size_t kMessages = kGossipChannelCapacity + GossipForwarder::kHeldLimit + kDropped;
  for (std::size_t i = 1; i < kMessages; ++i) {
    auto published = run(a.node.client.publish("quibex-files", bytes_of("message " + std::to_string(i))));
    ASSERT_TRUE(published) << published.error().message();
  }
  ASSERT_TRUE(wait_for_line(capture, std::string(log_target::kDht), "[dht] gossip channel full, dropping", 10s,
                            kDropped));

  // Each read makes room, and the loop fills it without waiting for anything else to wake it.
  std::size_t delivered = 0;
  while (next_message(*b.node.pubsub_rx, 1s)) ++delivered;
  EXPECT_EQ(delivered, kMessages - kDropped);
}

}  // namespace
}  // namespace quibex::engine::test
