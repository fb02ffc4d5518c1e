// Stopping a node: what it leaves behind (nothing), what its callers hear, and that its port
// and storage folder serve a new node at once.
#include "engine/tests/node/log_lines.hpp"
#include "engine/tests/node/node_fixture.hpp"

#include "common/log_capture.hpp"
#include "engine/log_targets.hpp"
#include "p2p/tests/core/bare_run_time.hpp"
#include "p2p/tests/core/test_fixtures.hpp"
#include "testing/reference_peer.hpp"
#include "testing/require_reference_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quibex::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::test::BareRunTime;
using p2p::test::bytes_of;
using p2p::test::random_peer;

const std::string kDhtTarget{log_target::kDht};

class StopTest : public NodeTest {
 protected:
  // Port 0 leaves the port to the system; a node tells which one it took.
  DhtStartOptions options_for(const std::string& name, std::uint16_t port, std::vector<std::string> bootstrap = {}) {
    DhtStartOptions options;
    options.listen_port = port;
    options.bootstrap_addresses = std::move(bootstrap);
    options.data_dir = data_dir(name);
    return options;
  }

  DhtNode start_on(const std::string& name, std::uint16_t port, std::vector<std::string> bootstrap = {}) {
    auto started = try_start(options_for(name, port, std::move(bootstrap)));
    if (!started) throw std::runtime_error("node start failed: " + started.error().message());
    return std::move(*started);
  }
};

std::string address_of(const DhtNode& node) {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(node.bound_port) + "/p2p/" + node.peer_id.to_string();
}

struct TwoNodes {
  std::optional<DhtNode> a;
  std::optional<DhtNode> b;
  EngineResult<void> identified = engine_error("not asked");
};

asio::awaitable<void> start_into(std::optional<DhtNode>& node, DhtStartOptions options,
                                 std::shared_ptr<const Timings> timings) {
  auto started = co_await start_dht(std::move(options), std::move(timings));
  if (started) node.emplace(std::move(*started));
}

// Starts a, then b with a as its bootstrap peer, and waits until b has identified a: then
// both are connected with Identify, Ping, Kademlia and Gossipsub running between them.
asio::awaitable<void> start_two(TwoNodes& nodes, DhtStartOptions options_a, DhtStartOptions options_b,
                                std::shared_ptr<const Timings> timings) {
  co_await start_into(nodes.a, std::move(options_a), timings);
  if (!nodes.a) co_return;
  options_b.bootstrap_addresses = {address_of(*nodes.a)};
  co_await start_into(nodes.b, std::move(options_b), timings);
  if (!nodes.b) co_return;
  nodes.identified = co_await nodes.b->client.wait_for_identify(nodes.a->peer_id, 10);
}

// The shipped schedule, with connections kept far longer than the bound of the tests below:
// any timer or sleep that a stop forgot would keep run() from returning in time.
std::shared_ptr<const Timings> shipped_schedule() {
  auto timings = std::make_shared<Timings>();
  timings->idle_connection_timeout = 60s;
  return timings;
}

// Stops both and looks at once whether their ports are free again.
asio::awaitable<void> stop_two(TwoNodes& nodes, bool& ports_free) {
  co_await nodes.a->stop();
  co_await nodes.b->stop();
  ports_free = port_is_free(nodes.a->bound_port) && port_is_free(nodes.b->bound_port);
}

asio::awaitable<void> store_answer(asio::awaitable<EngineResult<void>> answer,
                                   std::optional<EngineResult<void>>& slot) {
  slot.emplace(co_await std::move(answer));
}

TEST_F(StopTest, StoppedNodesLeaveNoTaskTimerOrSocketBehind) {
  // Every address the nodes announce is one they can reach, so no dial is still on its way
  // when they stop (a dial runs to its own time limit).
  ::setenv("ADVERTISE_IP", "127.0.0.1", 1);
  log::ScopedCapture capture;
  BareRunTime bare(3);
  TwoNodes nodes;
  auto started = bare.spawn(start_two(nodes, options_for("a", 0), options_for("b", 0), shipped_schedule()));
  bare.start();
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  started.get();
  ASSERT_TRUE(nodes.a && nodes.b) << "a node did not start";
  ASSERT_TRUE(nodes.identified) << nodes.identified.error().message();

  // Commands parked at the loop until a peer that never comes identifies itself.
  const auto stranger = random_peer();
  constexpr std::size_t kParked = 3;
  std::vector<std::optional<EngineResult<void>>> parked(kParked);
  for (auto& slot : parked) {
    asio::co_spawn(bare.context(), store_answer(nodes.b->client.wait_for_identify(stranger, 60), slot),
                   asio::detached);
  }
  ASSERT_TRUE(wait_for_line(capture, kDhtTarget, "[dht] waiting for identify from " + stranger.to_string(), 10s,
                            kParked));

  bool ports_free = false;
  auto stopped = bare.spawn(stop_two(nodes, ports_free));
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  stopped.get();
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(ports_free) << "a listener outlived its node's stop";

  // The DhtNode values still exist (client, gossip receiver): they hold no work.
  ASSERT_TRUE(bare.wait_idle(5'000ms)) << "a task outlived its node";
  const auto lingered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              stopped_at);
  RecordProperty("idle_after_stop_ms", static_cast<int>(lingered.count()));
  for (const auto& answer : parked) {
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message(), "wait_for_identify dropped");
  }
}

TEST_F(StopTest, ANodeHoldingARelayReservationAndARegistrationLeavesNothingBehind) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  quibex::testing::ReferencePeer seed({"--relay-unlimited"});
  log::ScopedCapture capture;
  BareRunTime bare(3);
  std::optional<DhtNode> node;
  auto options = options_for("a", 0, {seed.addr()});
  options.privacy_mode = PrivacyMode::RelayOnly;
  auto started = bare.spawn(start_into(node, std::move(options), shipped_schedule()));
  bare.start();
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  started.get();
  ASSERT_TRUE(node.has_value()) << "the node did not start";
  // Its reservation renews itself and its registration expires on timers of their own.
  ASSERT_TRUE(wait_for_line(capture, kDhtTarget, "[dht] relay reservation accepted by " + seed.peer_id(), 30s));
  ASSERT_TRUE(wait_for_line(capture, kDhtTarget, "[dht] rendezvous REGISTERED on " + seed.peer_id(), 30s));

  auto stopped = bare.spawn(node->stop());
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  stopped.get();
  EXPECT_TRUE(bare.wait_idle(5'000ms)) << "a task outlived its node";
  EXPECT_TRUE(seed.wait_for_event("connection_close", 10s).has_value());
}

// The error text of an answer, or "ok".
template <class T>
asio::awaitable<std::string> error_text(asio::awaitable<EngineResult<T>> answer) {
  auto result = co_await std::move(answer);
  co_return result ? std::string("ok") : result.error().message();
}

TEST_F(StopTest, CommandsAfterAStopFailWithTheLoopClosedError) {
  auto node = start_on("a", 0);
  run(node.stop());

  const auto peer = random_peer();
  struct Case {
    const char* operation;
    std::function<asio::awaitable<std::string>(const DhtClient&)> ask;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"put_record", [](const DhtClient& c) { return error_text(c.put_record(bytes_of("k"), bytes_of("v"))); },
       "network loop closed"},
      {"get_record", [](const DhtClient& c) { return error_text(c.get_record(bytes_of("k"))); },
       "network loop closed"},
      {"publish", [](const DhtClient& c) { return error_text(c.publish("quibex-files", bytes_of("x"))); },
       "network loop closed"},
      {"announce", [](const DhtClient& c) { return error_text(c.announce("id")); }, "network loop closed"},
      {"find_providers", [](const DhtClient& c) { return error_text(c.find_providers("id")); },
       "dht cmd channel closed"},
      {"ensure_connected", [&](const DhtClient& c) { return error_text(c.ensure_connected(peer)); },
       "network loop closed"},
      {"wait_for_identify", [&](const DhtClient& c) { return error_text(c.wait_for_identify(peer, 5)); },
       "network loop closed"},
      {"request_chunk_once", [&](const DhtClient& c) { return error_text(c.request_chunk_once(peer, "id")); },
       "network loop closed"},
  };
  for (const auto& each : cases) EXPECT_EQ(run(each.ask(node.client)), each.error) << each.operation;
}

TEST_F(StopTest, ANodeStartsAgainOnTheSamePortAndFolderAfterAStop) {
  auto first = start_on("a", 0);
  const auto port = first.bound_port;
  const auto peer = first.peer_id;
  auto gossip = std::move(*first.pubsub_rx);
  auto b = start_on("b", 0, {address_of(first)});
  ASSERT_TRUE(run(b.client.wait_for_identify(peer, 10)));

  run(first.stop());
  // The engine's reader of gossip hears the end instead of waiting for ever.
  EXPECT_FALSE(run(gossip.async_receive(asio::use_awaitable)).has_value());

  auto again = start_on("a", port);
  EXPECT_EQ(again.peer_id, peer);
  EXPECT_EQ(again.bound_port, port);
  auto c = start_on("c", 0, {address_of(again)});
  EXPECT_TRUE(run(c.client.wait_for_identify(peer, 10)));
}

TEST_F(StopTest, StopsAtOnceTogetherAndAgainAllReturn) {
  auto node = start_on("a", 0);
  auto first = asio::co_spawn(runtime_.context(), node.stop(), asio::use_future);
  auto second = asio::co_spawn(runtime_.context(), node.stop(), asio::use_future);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // Once the loop has ended a stop has nothing to wait for, also one that runs only after
  // every holder of the node has let go of it.
  EXPECT_TRUE(run(async::with_timeout(node.stop(), 1s)));
  std::optional<DhtNode> holder(std::move(node));
  auto late = holder->stop();
  holder.reset();
  started_.clear();
  EXPECT_TRUE(run(async::with_timeout(std::move(late), 1s)));
}

TEST(LoopStop, WakesTheLoopOnceAskedAndReturnsWhenItHasEnded) {
  async::Runtime runtime(2);
  std::atomic<int> wakes{0};
  auto stop = std::make_shared<LoopStop>([&] { ++wakes; });
  EXPECT_FALSE(stop->requested());
  auto waiting = asio::co_spawn(runtime.context(), stop->stop(), asio::use_future);
  // The wake comes after the request is marked: wait for the wake.
  ASSERT_TRUE(wait_until([&] { return wakes.load() > 0; }));
  ASSERT_TRUE(stop->requested());
  EXPECT_EQ(wakes.load(), 1);
  // Still waiting: the loop has not ended yet.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  stop->ended();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

TEST(LoopStop, AfterTheLoopHasEndedAStopReturnsWithoutWakingIt) {
  async::Runtime runtime(1);
  std::atomic<int> wakes{0};
  auto stop = std::make_shared<LoopStop>([&] { ++wakes; });
  // The loop may end on its own, through a failure, before anyone asks.
  stop->ended();
  EXPECT_TRUE(runtime.block_on(async::with_timeout(stop->stop(), 1s)));
  EXPECT_EQ(wakes.load(), 0);
}

}  // namespace
}  // namespace quibex::engine::test
