// AutoNAT against the JavaScript reference probe on 127.0.0.1: its DIAL, with its own loopback
// listen addresses, reaches our server, which dials it back and answers OK.

#include "p2p/tests/protocols/autonat/autonat_node.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AutonatInterop, TheProbeIsDialledBackByOurServer) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  run_async(
      [&]() -> asio::awaitable<void> {
        auto pool = co_await asio::this_coro::executor;
        auto server = autonat_node(pool, loopback_server_config());
        const auto address = co_await server->listen_with_peer_id();
        // Blocks one of the run time's threads; the swarm runs on the others.
        const auto probe = quibex::testing::run_probe({"autonat", address.to_string()});
        if (probe.exit_code != 0) ADD_FAILURE() << probe.output;
        CO_ASSERT_TRUE(probe.exit_code == 0);
        const auto out = probe.json();
        EXPECT_EQ(out["response"]["type"], "DIAL_RESPONSE") << out.dump();
        EXPECT_EQ(out["response"]["status"], "OK") << out.dump();
        CO_ASSERT_TRUE(out["response"]["addr"].is_string());
        const auto dialled = out["response"]["addr"].get<std::string>();
        bool among_sent = false;
        // The probe lists its addresses with its /p2p/ part; the one dialled stands without.
        for (const auto& sent : out["sent_addrs"]) among_sent = among_sent || sent.get<std::string>().rfind(dialled + "/p2p/", 0) == 0;
        EXPECT_TRUE(among_sent) << out.dump();

        auto answered = [](const autonat::InboundProbe& probe) {
          return std::holds_alternative<autonat::InboundProbe::Response>(probe.value);
        };
        co_await wait_event<autonat::InboundProbe>(*server, answered);
      },
      4, 90s);
}

}  // namespace
}  // namespace quibex::p2p::test
