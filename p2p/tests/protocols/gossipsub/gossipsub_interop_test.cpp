// The gossip layer against the JavaScript reference seed on 127.0.0.1 (strict signing, message
// ids from source and sequence number): what we publish reaches a probe through the seed
// without the seed rejecting it, and what a probe publishes through the seed reaches us.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "p2p/tests/protocols/gossipsub/gossip_node.hpp"
#include "p2p/tests/protocols/identify/reference_seed.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "testing/require_reference_peer.hpp"

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Seed {
  Seed() : peer({"--msg-id", "source-seqno"}), address(ReferenceSeed::parse(peer.addr())), id(*address.peer_id()) {}

  quibex::testing::ReferencePeer peer;
  Multiaddr address;
  PeerId id;
};

// Our node, subscribed and connected to the seed, once each knows the other's subscription.
asio::awaitable<void> join(GossipPeer& node, const Seed& seed) {
  co_await node.subscribe(kTopic);
  co_await node.dial(seed.address);
  co_await node.knows_subscription(seed.id, kTopic);
}

std::future<quibex::testing::ProbeResult> start_probe(std::vector<std::string> args) {
  return std::async(std::launch::async, [args] { return quibex::testing::run_probe(args, 60s); });
}

bool ready(const std::future<quibex::testing::ProbeResult>& probe) {
  return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(GossipsubInterop, OurMessagesReachAProbeThroughTheSeedUnrejected) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  Seed seed;
  std::string our_id;
  quibex::testing::ProbeResult result;
  std::size_t published = 0;

  auto body = [&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    GossipPeer node(pool);
    our_id = node.id().to_string();
    co_await join(node, seed);
    auto probe = start_probe({"wait", seed.address.to_string(), "--topic", kTopic, "--timeout", "30000"});
    // The probe needs a moment to connect and join the seed's mesh: publish until it has one.
    while (!ready(probe)) {
      auto sent = co_await node.publish(kTopic, bytes_of("hello from quibex " + std::to_string(published)));
      if (!sent) ADD_FAILURE() << sent.error().debug();
      ++published;
      co_await async::sleep_for(300ms);
    }
    result = probe.get();
  };
  run_async(body, 4, 60s);

  ASSERT_EQ(result.exit_code, 0) << result.output;
  const auto out = result.json();
  ASSERT_FALSE(out["received"].empty()) << result.output;
  const auto& first = out["received"][0];
  EXPECT_EQ(first["from"], our_id);
  EXPECT_EQ(first["topic"], kTopic);
  EXPECT_EQ(first["preview"].get<std::string>().rfind("hello from quibex ", 0), 0u) << first.dump();
  EXPECT_GT(published, 0u);
  EXPECT_FALSE(seed.peer.wait_for_event("gossip_rejected", 2s).has_value());
}

TEST(GossipsubInterop, AProbesMessageReachesUsThroughTheSeed) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  Seed seed;
  auto body = [&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    GossipPeer node(pool);
    co_await join(node, seed);
    auto probe = start_probe({"publish", seed.address.to_string(), "--topic", kTopic, "--data", "from the probe"});
    auto match = [](const gossipsub::Message& event) { return text_of(event.message.data) == "from the probe"; };
    const auto received = co_await wait_event<gossipsub::Message>(node.node, match, 40s);
    EXPECT_EQ(received.propagation_source, seed.id);
    EXPECT_EQ(received.message.topic, kTopic);
    CO_ASSERT_TRUE(received.message.source.has_value());
    EXPECT_NE(*received.message.source, seed.id);
    EXPECT_NE(*received.message.source, node.id());
    co_await eventually([&] { return ready(probe); });
    const auto result = probe.get();
    EXPECT_EQ(result.exit_code, 0) << result.output;
  };
  run_async(body, 4, 60s);
}

}  // namespace
}  // namespace quibex::p2p::test
