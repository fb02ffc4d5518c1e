// Ping between swarms on 127.0.0.1: round trips both ways, a remote without ping is pinged
// once, a lost echo is a time-out after which a fresh stream is used, and a newer inbound
// ping stream replaces the older one.

#include "p2p/protocols/ping/ping_behaviour.hpp"
#include "p2p/protocols/ping/ping_protocol.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/protocols/identify/scripted_behaviour.hpp"
#include "p2p/tests/protocols/ping/ping_node.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<ping::Behaviour> fast_ping(std::chrono::steady_clock::duration timeout = 5s) {
  ping::Config config;
  config.interval = 50ms;
  config.timeout = timeout;
  return std::make_unique<ping::Behaviour>(config);
}

std::string describe(const ping::Event& event) { return event.result ? "ok" : event.result.error().debug(); }

TEST(PingSwarm, RoundTripsInBothDirections) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    PingNode a(pool, fast_swarm_config(), fast_ping()), b(pool, fast_swarm_config(), fast_ping());
    const auto b_address = co_await b.listen_with_peer_id();
    co_await dial(a, DialOpts::to_address(b_address));
    co_await eventually([&] { return events_of<ping::Event>(a).size() >= 3 && events_of<ping::Event>(b).size() >= 3; });
    for (auto* node : {&a, &b}) {
      const auto events = events_of<ping::Event>(*node);
      const PeerId& other = node == &a ? b.peer_id() : a.peer_id();
      for (const auto& event : events) {
        EXPECT_EQ(event.peer, other);
        EXPECT_EQ(event.connection, events.front().connection);
        EXPECT_TRUE(event.result.has_value()) << describe(event);
        if (event.result) {
          EXPECT_GT(event.result->count(), 0);
        }
      }
    }
  });
}

// Pings are echoed on the connection's own strand: they keep coming back while the answering
// swarm's strand, where its network loop runs, is held up.
TEST(PingSwarm, EchoesGoOnWhileTheSwarmsStrandIsBusy) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    PingNode a(pool, fast_swarm_config(), fast_ping(1s)), b(pool, fast_swarm_config(), fast_ping());
    const auto b_address = co_await b.listen_with_peer_id();
    co_await dial(a, DialOpts::to_address(b_address));
    // The first round trip opens the stream that b echoes on from then on.
    co_await eventually([&] { return !events_of<ping::Event>(a).empty(); });

    const auto b_strand = co_await on_node(b, [](Swarm<ping::Behaviour>& swarm) { return swarm.executor(); });
    std::promise<void> release;
    asio::post(b_strand, [held = release.get_future().share()] { held.wait(); });
    struct Release {
      std::promise<void>& promise;
      ~Release() { promise.set_value(); }
    } held_until_done{release};

    const auto before = events_of<ping::Event>(a).size();
    co_await eventually([&] { return events_of<ping::Event>(a).size() >= before + 3; });
    const auto events = events_of<ping::Event>(a);
    for (auto it = events.begin() + static_cast<std::ptrdiff_t>(before); it != events.end(); ++it) {
      EXPECT_TRUE(it->result.has_value()) << describe(*it);
    }
  });
}

TEST(PingSwarm, ARemoteWithoutPingIsReportedOnceAndLeftAlone) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    ScriptedNode mute(pool, fast_swarm_config(),
                      ScriptedBehaviour::mute());
    PingNode a(pool, fast_swarm_config(), fast_ping());
    const auto address = co_await mute.listen_with_peer_id();
    co_await dial(a, DialOpts::to_address(address));
    const auto first = co_await wait_event<ping::Event>(a);
    CO_ASSERT_TRUE(!first.result.has_value());
    EXPECT_EQ(first.result.error().kind, ping::Failure::Kind::Unsupported);
    EXPECT_EQ(first.result.error().display(), "Ping protocol not supported");
    // Several intervals later, still the one event.
    co_await async::sleep_for(300ms);
    EXPECT_EQ(events_of<ping::Event>(a).size(), 1u);
  });
}

TEST(PingSwarm, ALostEchoTimesOutAndTheNextPingUsesAFreshStream) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // The first ping stream is read but never answered (and held open); later ones are echoed.
    std::atomic<int> streams{0};
    auto handler = [&streams](InboundStream inbound) -> asio::awaitable<void> {
      const bool first = streams.fetch_add(1) == 0;
      try {
        if (first) {
          std::vector<std::uint8_t> swallowed(64);
          while (co_await inbound.stream->read_some(swallowed) > 0) {
          }
        } else {
          co_await ping::serve_pings(*inbound.stream);
        }
      } catch (const IoException&) {
        // The asker reset the stream it gave up on, or the connection went at the end.
      }
    };
    ScriptedNode remote(pool, fast_swarm_config(),
                        std::make_unique<ScriptedBehaviour>(std::vector<std::string>{ping::kProtocol}, handler));
    PingNode a(pool, fast_swarm_config(), fast_ping(200ms));
    const auto address = co_await remote.listen_with_peer_id();
    co_await dial(a, DialOpts::to_address(address));
    co_await eventually([&] { return events_of<ping::Event>(a).size() >= 2; });

    const auto events = events_of<ping::Event>(a);
    CO_ASSERT_TRUE(!events[0].result.has_value());
    EXPECT_EQ(events[0].result.error().kind, ping::Failure::Kind::Timeout);
    EXPECT_TRUE(events[1].result.has_value()) << describe(events[1]);
    EXPECT_EQ(streams.load(), 2);
  });
}

TEST(PingSwarm, ANewerInboundStreamReplacesTheOlder) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // The asker is a scripted node that pings by hand on two streams of one connection.
    ScriptedNode asker(pool, fast_swarm_config(),
                       ScriptedBehaviour::mute());
    ping::Config slow;  // B's own pings stay out of the way
    slow.interval = 1h;
    PingNode b(pool, fast_swarm_config(), std::make_unique<ping::Behaviour>(slow));
    const auto b_address = co_await b.listen_with_peer_id();
    co_await dial(asker, DialOpts::to_address(b_address));
    co_await asker.wait_for<ConnectionEstablished>();

    auto task = [peer = b.peer_id()](Swarm<ScriptedBehaviour>& swarm) -> asio::awaitable<std::string> {
      auto& context = swarm.behaviour().context();
      const auto connection = context.connections_to(peer).front();
      std::vector<std::string> protocols{ping::kProtocol};
      auto older = co_await context.open_stream(connection, protocols);
      if (!older) co_return "open: " + older.error().debug();
      co_await ping::send_ping(**older);
      auto newer = co_await context.open_stream(connection, protocols);
      if (!newer) co_return "open: " + newer.error().debug();
      co_await ping::send_ping(**newer);  // served: the older one is gone by now
      try {
        co_await ping::send_ping(**older);
        co_return "the older stream still answered";
      } catch (const IoException&) {
      }
      co_await ping::send_ping(**newer);
      co_return "";
    };
    const auto problem = co_await task_on_node(asker, task);
    EXPECT_EQ(problem, "");
  });
}

}  // namespace
}  // namespace quibex::p2p::test
