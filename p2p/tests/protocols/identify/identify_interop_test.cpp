// Identify and ping against the JavaScript reference peer on 127.0.0.1: our swarm identifies
// the seed and is identified by it, the probe reads our identify answer, and a connection to
// the seed outlives the seed's Yamux keep-alive interval (30 s in its muxer) and stays usable.

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// these test bodies, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/protocols/identify/identify_ping_behaviour.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "p2p/tests/protocols/identify/reference_seed.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<IdentifyPing> quibex_node(std::chrono::steady_clock::duration ping_interval = 15s) {
  identify::Config identify_config;
  identify_config.protocol_version = "/quibex/1.0.0";
  identify_config.interval = 30s;
  ping::Config ping_config;
  ping_config.interval = ping_interval;
  return std::make_unique<IdentifyPing>(identify_config, ping_config);
}

std::set<std::string> json_strings(const nlohmann::json& array) {
  std::set<std::string> out;
  for (const auto& item : array) out.insert(item.get<std::string>());
  return out;
}

const std::vector<std::string> kOurProtocols = {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0"};

TEST(IdentifyInterop, OurSwarmAndTheSeedIdentifyEachOther) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;
  const auto& seed_address = seed.address;
  const auto& seed_id = seed.id;
  std::string our_id;

  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    IdentifyNode a(pool, fast_swarm_config(), quibex_node());
    our_id = a.peer_id().to_string();
    co_await a.listen();
    co_await dial(a, DialOpts::to_address(seed_address));
    const auto received = co_await wait_event_from<identify::Received>(a, seed_id);
    EXPECT_EQ(received.info.protocol_version, "/quibex/1.0.0");
    EXPECT_EQ(received.info.agent_version.rfind("quibex-reference-seed/", 0), 0u) << received.info.agent_version;
    EXPECT_EQ(PeerId::from_encoded_public_key(received.info.public_key), seed_id);
    const std::set<std::string> protocols(received.info.protocols.begin(), received.info.protocols.end());
    EXPECT_EQ(protocols, json_strings(seed.peer.info()["protocols"]));
    EXPECT_TRUE(std::any_of(received.info.listen_addrs.begin(), received.info.listen_addrs.end(),
                            [&](const Multiaddr& address) { return address.tcp_port() == seed_address.tcp_port(); }));
    CO_ASSERT_TRUE(received.info.observed_addr.has_value());
    EXPECT_EQ(received.info.observed_addr->ip_address(), seed_address.ip_address());

    // The seed asked us too, and took our answer. Our node stays up until the seed has read it:
    // "Sent" only means our side wrote it, and tearing the connection down at once could cut it off.
    co_await wait_event_from<identify::Sent>(a, seed_id);
    EXPECT_TRUE(events_of<identify::Error>(a).empty());
    // Blocks one of the run time's threads; the swarm runs on the others.
    const auto event = seed.peer.wait_for_event("identify", 30s);
    CO_ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["peer"], our_id);
    EXPECT_EQ((*event)["protocolVersion"], "/quibex/1.0.0");
    EXPECT_EQ((*event)["agentVersion"], "quibex-p2p/0.1.0");
    const auto seen_by_seed = json_strings((*event)["protocols"]);
    for (const auto& protocol : kOurProtocols) EXPECT_TRUE(seen_by_seed.count(protocol)) << protocol;
  }, 4, 60s);
}

TEST(IdentifyInterop, TheProbeReadsOurIdentifyAnswer) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        IdentifyNode a(pool, fast_swarm_config(), quibex_node());
        const auto address = co_await a.listen();
        // Blocks one of the run time's threads; the swarm runs on the others.
        const auto target = address.with(Component::p2p(a.peer_id())).to_string();
        const auto probe = quibex::testing::run_probe({"identify", target});
        if (probe.exit_code != 0) ADD_FAILURE() << probe.output;
        CO_ASSERT_TRUE(probe.exit_code == 0);
        const auto out = probe.json();
        const auto& identify = out["identify"];
        EXPECT_EQ(identify["peer_id"], a.peer_id().to_string());
        EXPECT_EQ(identify["protocolVersion"], "/quibex/1.0.0");
        EXPECT_EQ(identify["agentVersion"], "quibex-p2p/0.1.0");
        EXPECT_EQ(json_strings(identify["protocols"]),
                  std::set<std::string>(kOurProtocols.begin(), kOurProtocols.end()));
        const auto listen = json_strings(identify["listenAddrs"]);
        EXPECT_TRUE(std::any_of(listen.begin(), listen.end(),
                                [&](const std::string& text) { return text.rfind(address.to_string(), 0) == 0; }))
            << out.dump();
        EXPECT_TRUE(identify.contains("observedAddr")) << out.dump();
      },
      4, 90s);
}

TEST(IdentifyInterop, AConnectionToTheSeedOutlivesItsKeepAliveInterval) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;
  const auto& seed_address = seed.address;
  const auto& seed_id = seed.id;

  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        auto config = fast_swarm_config();
        config.idle_connection_timeout = 120s;  // our side must not be the one to let go
        IdentifyNode a(pool, config, quibex_node(5s));
        co_await dial(a, DialOpts::to_address(seed_address));
        const auto first = co_await wait_event_from<identify::Received>(a, seed_id);
        const auto connected_at = std::chrono::steady_clock::now();

        // The seed's muxer pings at once and then every 30 s; our identify asks again at 30 s.
        co_await async::sleep_for(33s);
        EXPECT_TRUE(a.recorded<ConnectionClosed>().empty());
        const auto answers = events_of<identify::Received>(a);
        EXPECT_GE(answers.size(), 2u);
        EXPECT_EQ(answers.back().connection, first.connection);
        // And round trips still go through after the 30 s mark. (The seed ends an inbound ping
        // stream after 10 s, so one ping in a while fails and the next takes a fresh stream.)
        const auto seen = events_of<ping::Event>(a).size();
        co_await eventually([&] {
          const auto pings = events_of<ping::Event>(a);
          return std::any_of(pings.begin() + static_cast<std::ptrdiff_t>(std::min(seen, pings.size())), pings.end(),
                             [](const ping::Event& event) { return event.result.has_value(); });
        });
        EXPECT_GE(std::chrono::steady_clock::now() - connected_at, 30s);
        EXPECT_EQ(events_of<ping::Event>(a).back().connection, first.connection);
      },
      4, 90s);
}

}  // namespace
}  // namespace quibex::p2p::test
