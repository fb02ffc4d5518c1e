// What a remote that floods a session can make it hold: tiny frames, more streams than the
// connection or the node may take, and a writer whose frames do not leave.

#include "p2p/transport/yamux/yamux_session.hpp"

#include "common/async/spawn.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "p2p/tests/transport/yamux/raw_frames.hpp"
#include "p2p/tests/transport/yamux/stalled_writes.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace quibex::p2p::yamux {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using p2p::test::Bytes;
using p2p::test::eventually;
using p2p::test::run_async;

// `count` data frames of `size` bytes on stream `id`, the first with SYN, as one write.
Bytes data_frames(std::uint32_t id, std::size_t size, std::size_t count, const Bytes& pattern) {
  Bytes wire;
  for (std::size_t i = 0; i < count; ++i) {
    const auto payload = std::span(pattern).subspan(i * size, size);
    const auto frame = test::frame_bytes(
        {FrameType::Data, static_cast<std::uint16_t>(i == 0 ? flag::kSyn : 0), id, static_cast<std::uint32_t>(size)},
        payload);
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  return wire;
}

awaitable<Bytes> read_exactly(ByteStream& stream, std::size_t size) {
  Bytes out(size);
  co_await read_exact(stream, out);
  co_return out;
}

struct TinyFrames {
  std::size_t size;
  std::size_t count;
};

class YamuxFloodTinyFrames : public testing::TestWithParam<TinyFrames> {};

// Frames far smaller than a buffer block are held at about their own size, however many come,
// and all of it is given back once read and once the remote is gone.
TEST_P(YamuxFloodTinyFrames, AreHeldAtAboutTheirSize) {
  const auto [size, count] = GetParam();
  const std::size_t total = size * count;
  ASSERT_LE(total, kInitialWindow);
  const Bytes sent = p2p::test::pattern(total, static_cast<std::uint32_t>(size));
  const auto budget = std::make_shared<NodeBudget>();
  Config config;
  config.node_budget = budget.get();
  std::size_t held_when_all_arrived = 0;
  Bytes received;
  run_async([&]() -> awaitable<void> {
    auto [ours, theirs] = make_memory_pipe();
    const auto executor = co_await asio::this_coro::executor;
    auto session = std::make_unique<Session>(std::move(ours), Role::Server, executor, config);
    co_await theirs->write_all(data_frames(1, size, count, sent));
    auto stream = co_await session->accept_stream();
    co_await eventually([&] { return session->held_bytes() >= total; });
    held_when_all_arrived = session->held_bytes();
    received = co_await read_exactly(*stream, total);
    EXPECT_EQ(session->held_bytes(), 0u);
    theirs->reset();  // the remote goes
    co_await eventually([&] { return session->is_closed(); });
    stream.reset();
    session.reset();
    co_await eventually([&] { return budget->held() == 0 && budget->reserved_windows() == 0; });
    EXPECT_EQ(budget->inbound_streams(), 0u);
  });
  EXPECT_EQ(received, sent);
  // What arrived, and at most one partly filled block of small frames.
  EXPECT_LE(held_when_all_arrived, total + 4096);
}

INSTANTIATE_TEST_SUITE_P(Sizes, YamuxFloodTinyFrames,
                         testing::Values(TinyFrames{1, 4096}, TinyFrames{32, 2048}, TinyFrames{3000, 80}));

struct StreamCap {
  const char* name;
  std::size_t max_inbound_streams;
  std::size_t max_receive_memory;
  std::shared_ptr<NodeBudget> node_budget;
};

class YamuxFloodStreamCaps : public testing::TestWithParam<StreamCap> {};

// Three inbound streams fit each cap and the fourth is reset; once one of the three is gone,
// a new one fits again.
TEST_P(YamuxFloodStreamCaps, ResetTheStreamBeyondAndAdmitOnceOneIsGone) {
  const auto& cap = GetParam();
  Config config;
  config.max_inbound_streams = cap.max_inbound_streams;
  config.max_receive_memory = cap.max_receive_memory;
  config.node_budget = cap.node_budget.get();
  FrameHeader refused{};
  Bytes third;
  run_async([&]() -> awaitable<void> {
    auto [ours, theirs] = make_memory_pipe();
    const auto executor = co_await asio::this_coro::executor;
    Session session(std::move(ours), Role::Server, executor, config);
    for (std::uint32_t id : {1u, 3u, 5u, 7u}) {
      co_await test::send_frame(*theirs, {FrameType::WindowUpdate, flag::kSyn, id, 0});
    }
    auto frame = co_await test::read_frame(*theirs);
    if (frame) refused = frame->header;
    // Stream 1 goes before anyone took it; stream 9 then fits.
    co_await test::send_frame(*theirs, {FrameType::WindowUpdate, flag::kRst, 1, 0});
    co_await test::send_frame(*theirs, {FrameType::Data, flag::kSyn, 9, 4}, p2p::test::bytes_of("nine"));
    // The answer to a ping tells that both have been handled before anyone accepts.
    co_await test::send_frame(*theirs, {FrameType::Ping, flag::kSyn, 0, 99});
    for (;;) {
      auto answer = co_await test::read_frame(*theirs);
      if (!answer || answer->header.type == FrameType::Ping) break;
    }
    auto first = co_await session.accept_stream();
    auto second = co_await session.accept_stream();
    auto nine = co_await session.accept_stream();
    third = co_await read_exactly(*nine, 4);
  });
  EXPECT_EQ(refused, (FrameHeader{FrameType::WindowUpdate, flag::kRst, 7, 0}));
  EXPECT_EQ(third, p2p::test::bytes_of("nine"));
  if (cap.node_budget) {
    EXPECT_EQ(cap.node_budget->inbound_streams(), 0u);
    EXPECT_EQ(cap.node_budget->reserved_windows(), 0u);
  }
}

constexpr std::size_t kPlenty = std::size_t{1} << 40;

INSTANTIATE_TEST_SUITE_P(
    Caps, YamuxFloodStreamCaps,
    testing::Values(StreamCap{"ConnectionStreams", 3, kPlenty, std::make_shared<NodeBudget>()},
                    StreamCap{"ConnectionMemory", 100, 3 * kInitialWindow, std::make_shared<NodeBudget>()},
                    StreamCap{"NodeStreams", 100, kPlenty, std::make_shared<NodeBudget>(3, kPlenty)},
                    StreamCap{"NodeMemory", 100, kPlenty, std::make_shared<NodeBudget>(100, 3 * kInitialWindow)}),
    [](const testing::TestParamInfo<StreamCap>& info) { return std::string(info.param.name); });

// Two connections share the node's streams: the second is refused what the first took, and
// gets it once the first remote has gone.
TEST(YamuxFlood, ConnectionsShareTheNodesStreamsUntilOneGoes) {
  const auto budget = std::make_shared<NodeBudget>(2, kPlenty);
  Config config;
  config.node_budget = budget.get();
  FrameHeader refused{};
  Bytes admitted;
  run_async([&]() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto [first_ours, first_theirs] = make_memory_pipe();
    auto [second_ours, second_theirs] = make_memory_pipe();
    auto first = std::make_unique<Session>(std::move(first_ours), Role::Server, executor, config);
    Session second(std::move(second_ours), Role::Server, executor, config);
    co_await test::send_frame(*first_theirs, {FrameType::WindowUpdate, flag::kSyn, 1, 0});
    co_await test::send_frame(*first_theirs, {FrameType::WindowUpdate, flag::kSyn, 3, 0});
    co_await eventually([&] { return budget->inbound_streams() == 2; });
    co_await test::send_frame(*second_theirs, {FrameType::WindowUpdate, flag::kSyn, 1, 0});
    auto frame = co_await test::read_frame(*second_theirs);
    if (frame) refused = frame->header;
    first_theirs->reset();
    co_await eventually([&] { return budget->inbound_streams() == 0; });
    co_await test::send_frame(*second_theirs, {FrameType::Data, flag::kSyn, 3, 2}, p2p::test::bytes_of("ok"));
    auto stream = co_await second.accept_stream();
    admitted = co_await read_exactly(*stream, 2);
  });
  EXPECT_EQ(refused, (FrameHeader{FrameType::WindowUpdate, flag::kRst, 1, 0}));
  EXPECT_EQ(admitted, p2p::test::bytes_of("ok"));
}

constexpr std::size_t kMessage = 32;

// Writes `kMessage` bytes at a time until the stream fails, counting the writes.
awaitable<void> write_until_failure(std::shared_ptr<ByteStream> stream, std::shared_ptr<std::atomic<std::size_t>> count) {
  const Bytes message(kMessage, 7);
  try {
    for (;;) {
      co_await stream->write_all(message);
      count->fetch_add(1);
    }
  } catch (const IoException&) {
  }
}

awaitable<std::shared_ptr<ByteStream>> open_on(Session& session) {
  auto opened = co_await session.open_stream();
  if (!opened) throw std::runtime_error("cannot open a stream");
  co_return std::move(*opened);
}

struct QueueLimits {
  std::size_t stream;
  std::size_t session;
};

class YamuxFloodQueue : public testing::TestWithParam<QueueLimits> {};

// Small writes to a connection that takes nothing: the writer waits at the tighter of the two
// queue limits, counted with what the queued frames really take, not after a few frames in
// large buffers nor after many more.
TEST_P(YamuxFloodQueue, WriterWaitsAtTheTighterLimit) {
  const auto limits = GetParam();
  const std::size_t limit = std::min(limits.stream, limits.session);
  Config config;
  config.max_stream_queued_bytes = limits.stream;
  config.max_queued_bytes = limits.session;
  config.close_timeout = 50ms;
  std::size_t held = 0;
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  run_async([&]() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto [ours, theirs] = make_memory_pipe();
    Session session(std::make_unique<test::StalledWrites>(std::move(ours), executor), Role::Client, executor, config);
    auto stream = co_await open_on(session);
    async::spawn_detached(executor, write_until_failure(stream, written), "flooding writer");
    co_await eventually([&] { return session.held_bytes() >= limit; });
    held = session.held_bytes();
    stream->reset();
  });
  // Beyond the limit by one entry at most: a header, the message and its bookkeeping.
  EXPECT_LE(held, limit + 256);
  EXPECT_GE(written->load() * 256, limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, YamuxFloodQueue,
                         testing::Values(QueueLimits{16 * 1024, 1024 * 1024}, QueueLimits{1024 * 1024, 16 * 1024}));

// Two connections share the node's send queue limit: a writer on the second waits while the
// first holds all of it, and goes on once the first connection has gone.
TEST(YamuxFlood, ConnectionsShareTheNodesSendQueue) {
  const auto budget = std::make_shared<NodeBudget>(1024, kPlenty, 16 * 1024);
  Config config;
  config.node_budget = budget.get();
  config.close_timeout = 20ms;
  const auto done = std::make_shared<std::atomic<bool>>(false);
  bool waited = false;
  run_async([&]() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto [first_ours, first_theirs] = make_memory_pipe();
    auto [second_ours, second_theirs] = make_memory_pipe();
    auto stalled = std::make_unique<test::StalledWrites>(std::move(first_ours), executor);
    const auto* first_connection = stalled.get();
    auto first = std::make_unique<Session>(std::move(stalled), Role::Client, executor, config);
    Session second(std::make_unique<test::StalledWrites>(std::move(second_ours), executor), Role::Client, executor,
                   config);
    auto flooding = co_await open_on(*first);
    auto waiting = co_await open_on(second);
    // The stream's SYN is stuck in the connection, so all that is queued from now on stays.
    co_await eventually([&] { return first_connection->stalled(); });
    async::spawn_detached(executor, write_until_failure(flooding, std::make_shared<std::atomic<std::size_t>>(0)),
                          "flooding writer");
    flooding.reset();
    co_await eventually([&] { return budget->queued() >= 16 * 1024; });
    async::spawn_detached(
        executor,
        [](std::shared_ptr<ByteStream> stream, std::shared_ptr<std::atomic<bool>> written) -> awaitable<void> {
          co_await stream->write_all(Bytes(kMessage, 9));
          written->store(true);
        }(waiting, done),
        "waiting writer");
    co_await eventually([&] { return budget->waiting_writers() > 0; });
    waited = !done->load();
    first.reset();  // its writer fails, and its queue goes with it
    co_await eventually([&] { return done->load(); });
  });
  EXPECT_TRUE(waited);
  EXPECT_TRUE(done->load());
}

}  // namespace
}  // namespace quibex::p2p::yamux
