// AutoNAT between two swarms on 127.0.0.1: the client asks the server it is connected to, the
// server dials it back on the loopback IP, and the client becomes Public at its listen address,
// which the swarm then holds as confirmed.

#include "p2p/tests/protocols/autonat/autonat_node.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Probes soon after start, and again soon after a probe that found no server yet: on a loaded
// machine the connection to the server may not be up when the first one is due.
autonat::Config quick_client_config() {
  autonat::Config config;
  config.boot_delay = 100ms;
  config.retry_interval = 200ms;
  return config;
}

TEST(AutonatSwarm, AClientDialledBackBecomesPublicAtItsListenAddress) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    auto client = autonat_node(pool, quick_client_config());
    auto server = autonat_node(pool, loopback_server_config());
    const auto client_address = co_await client->listen();
    const auto server_address = co_await server->listen_with_peer_id();
    auto started = co_await on_node(*client, [&](Swarm<autonat::Behaviour>& swarm) {
      return swarm.dial(DialOpts::to_address(server_address)).has_value();
    });
    CO_ASSERT_TRUE(started);

    const auto changed = co_await wait_event<autonat::StatusChanged>(*client, [](const autonat::StatusChanged&) { return true; });
    EXPECT_EQ(changed.old_status, autonat::NatStatus::Unknown());
    CO_ASSERT_TRUE(changed.new_status.is_public());
    EXPECT_EQ(changed.new_status.address().ip_address(), client_address.ip_address());
    EXPECT_EQ(changed.new_status.address().tcp_port(), client_address.tcp_port());

    auto confirmed = co_await client->wait_for<ExternalAddrConfirmed>();
    EXPECT_EQ(confirmed.address, changed.new_status.address());
    auto status = co_await on_node(*client, [](Swarm<autonat::Behaviour>& swarm) { return swarm.behaviour().nat_status(); });
    EXPECT_EQ(status, changed.new_status);

    // The server reported the request and its answer for the client.
    auto answered = [&](const autonat::InboundProbe& probe) {
      const auto* response = std::get_if<autonat::InboundProbe::Response>(&probe.value);
      return response != nullptr && response->peer == client->peer_id();
    };
    const auto inbound = co_await wait_event<autonat::InboundProbe>(*server, answered);
    EXPECT_EQ(std::get<autonat::InboundProbe::Response>(inbound.value).address.tcp_port(), client_address.tcp_port());
  });
}

TEST(AutonatSwarm, AServerThatOnlyDialsGlobalIpsRefusesALoopbackClient) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    autonat::Config strict = loopback_server_config();
    strict.only_global_ips = true;
    auto client = autonat_node(pool, quick_client_config());
    auto server = autonat_node(pool, strict);
    co_await client->listen();
    const auto server_address = co_await server->listen_with_peer_id();
    auto started = co_await on_node(*client, [&](Swarm<autonat::Behaviour>& swarm) {
      return swarm.dial(DialOpts::to_address(server_address)).has_value();
    });
    CO_ASSERT_TRUE(started);

    auto refused = [](const autonat::OutboundProbe& probe) {
      const auto* error = std::get_if<autonat::OutboundProbe::Error>(&probe.value);
      return error != nullptr && error->error.kind == autonat::OutboundProbeError::Kind::Response;
    };
    const auto probe = co_await wait_event<autonat::OutboundProbe>(*client, refused);
    EXPECT_EQ(std::get<autonat::OutboundProbe::Error>(probe.value).error.debug(), "Response(DialRefused)");
    auto status = co_await on_node(*client, [](Swarm<autonat::Behaviour>& swarm) { return swarm.behaviour().nat_status(); });
    EXPECT_EQ(status, autonat::NatStatus::Unknown());
    // Only the client's own connection to the server exists: nothing was dialled back.
    EXPECT_TRUE(server->recorded<Dialing>().empty());
  });
}

}  // namespace
}  // namespace quibex::p2p::test
