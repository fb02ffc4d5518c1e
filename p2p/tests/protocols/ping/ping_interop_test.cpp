// Ping against the JavaScript reference peer on 127.0.0.1, both ways: our swarm pings the
// seed, and the probe pings our swarm.

#include "p2p/protocols/ping/ping_behaviour.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/protocols/ping/ping_node.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "p2p/tests/protocols/identify/reference_seed.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<ping::Behaviour> ping_every_200ms() {
  ping::Config config;
  config.interval = 200ms;  // well inside the seed's 10 s limit for one inbound ping stream
  return std::make_unique<ping::Behaviour>(config);
}

TEST(PingInterop, OurSwarmPingsTheSeed) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;
  const auto& seed_address = seed.address;
  const auto& seed_id = seed.id;

  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    PingNode a(pool, fast_swarm_config(), ping_every_200ms());
    auto started = co_await on_node(a, [&](Swarm<ping::Behaviour>& swarm) {
      return swarm.dial(DialOpts::to_address(seed_address)).has_value();
    });
    CO_ASSERT_TRUE(started);
    co_await eventually([&] { return events_of<ping::Event>(a).size() >= 3; });
    for (const auto& event : events_of<ping::Event>(a)) {
      EXPECT_EQ(event.peer, seed_id);
      EXPECT_TRUE(event.result.has_value()) << event.result.error().debug();
    }
  });
}

TEST(PingInterop, TheProbePingsOurSwarm) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        PingNode a(pool, fast_swarm_config(), std::make_unique<ping::Behaviour>());
        const auto address = co_await a.listen_with_peer_id();
        // Blocks one of the run time's threads; the swarm runs on the others.
        const auto probe = quibex::testing::run_probe({"ping", address.to_string(), "--count", "3"});
        if (probe.exit_code != 0) ADD_FAILURE() << probe.output;
        CO_ASSERT_TRUE(probe.exit_code == 0);
        const auto out = probe.json();
        CO_ASSERT_TRUE(out["rtt_ms"].is_array());
        EXPECT_EQ(out["rtt_ms"].size(), 3u) << out.dump();
        for (const auto& rtt : out["rtt_ms"]) EXPECT_TRUE(rtt.is_number()) << out.dump();
      },
      4, 90s);
}

}  // namespace
}  // namespace quibex::p2p::test
