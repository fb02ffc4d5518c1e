// A dropped swarm leaves nothing running: the tasks of its connections end with them.
#include "p2p/tests/core/bare_run_time.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"
#include "p2p/tests/swarm/echo_behaviour.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// b listens and a dials it; returns once both have the connection.
asio::awaitable<void> connect_pair(TestNode<EchoBehaviour>& a, TestNode<EchoBehaviour>& b) {
  const auto address = co_await b.listen_with_peer_id();
  co_await dial(a, DialOpts::to_address(address));
  co_await a.wait_for<ConnectionEstablished>();
  co_await b.wait_for<ConnectionEstablished>();
}

TEST(SwarmShutdown, ConnectionTasksEndWithTheirConnectionNotAtTheNextIdleCheck) {
  BareRunTime bare(2);
  auto config = fast_swarm_config();
  // Idle checks half a minute apart, far beyond the bound below: a watch that waits for its
  // next check instead of ending with its connection keeps run() from returning.
  config.idle_connection_timeout = 2min;
  auto a = std::make_unique<TestNode<EchoBehaviour>>(bare.executor(), config);
  auto b = std::make_unique<TestNode<EchoBehaviour>>(bare.executor(), config);
  bare.start();
  auto connected = bare.spawn(connect_pair(*a, *b));
  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  connected.get();

  // a closes its connection as it goes; b's ends from the other side.
  a.reset();
  b.reset();
  EXPECT_TRUE(bare.wait_idle(5'000ms)) << "a connection's task outlived its swarm";
}

}  // namespace
}  // namespace quibex::p2p::test
