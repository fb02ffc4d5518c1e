// Pings on many streams from a remote that never reads the echoes: what the node holds for
// them stays within the send queue limit and what was sent, and is all given back when the
// remote goes.

#include "common/async/spawn.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/protocols/ping/ping_protocol.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "p2p/tests/transport/yamux/raw_frames.hpp"
#include "p2p/tests/transport/yamux/stalled_writes.hpp"
#include "p2p/transport/yamux/yamux_session.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace quibex::p2p::ping {
namespace {

namespace asio = boost::asio;
namespace yamux = p2p::yamux;
using asio::awaitable;
using namespace std::chrono_literals;

awaitable<void> echo_on(std::shared_ptr<ByteStream> stream) {
  try {
    co_await serve_pings(*stream);
  } catch (const IoException&) {
  }
}

awaitable<void> echo_every_stream(std::shared_ptr<yamux::Session> session) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<ByteStream> stream = co_await session->accept_stream();
    if (!stream) co_return;
    async::spawn_detached(executor, echo_on(std::move(stream)), "ping echo under test");
  }
}

// Every stream opened with SYN and then `pings` pings, each in a frame of its own.
test::Bytes ping_flood(std::size_t streams, std::size_t pings) {
  const test::Bytes payload(kPayloadSize, 0x5a);
  test::Bytes wire;
  for (std::uint32_t id = 1; id < 2 * streams; id += 2) {
    for (std::size_t i = 0; i < pings; ++i) {
      const auto flags = static_cast<std::uint16_t>(i == 0 ? yamux::flag::kSyn : 0);
      const auto frame = yamux::test::frame_bytes({yamux::FrameType::Data, flags, id, kPayloadSize}, payload);
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
  }
  return wire;
}

TEST(PingFlood, EchoesNobodyReadsAreBoundedAndGivenBackWhenThePeerGoes) {
  constexpr std::size_t kStreams = 8;
  constexpr std::size_t kPings = 300;
  const auto budget = std::make_shared<yamux::NodeBudget>();
  yamux::Config config;
  config.max_queued_bytes = 64 * 1024;
  config.close_timeout = 50ms;
  config.node_budget = budget.get();
  std::size_t most_held = 0;
  test::run_async([&]() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto [ours, theirs] = make_memory_pipe();
    auto stalled = std::make_unique<yamux::test::StalledWrites>(std::move(ours), executor);
    const auto* connection = stalled.get();
    auto session = std::make_shared<yamux::Session>(std::move(stalled), yamux::Role::Server, executor, config);
    async::spawn_detached(executor, echo_every_stream(session), "ping acceptor under test");
    const auto wire = ping_flood(kStreams, kPings);
    co_await theirs->write_all(wire);
    // Until every ping has arrived and the echoes fill the send queue, where they stop.
    co_await test::eventually([&] {
      most_held = std::max(most_held, budget->held());
      return connection->drained(wire.size()) && budget->held() >= config.max_queued_bytes;
    });
    theirs->reset();
    session.reset();
    co_await test::eventually([&] { return budget->held() == 0 && budget->reserved_windows() == 0; });
    EXPECT_EQ(budget->inbound_streams(), 0u);
  });
  // The queue with one entry beyond it, and the pings not yet echoed: no more than were sent,
  // in blocks of 4 KiB.
  EXPECT_LE(most_held, config.max_queued_bytes + 256 + kStreams * (kPings * kPayloadSize + 4096));
}

}  // namespace
}  // namespace quibex::p2p::ping
