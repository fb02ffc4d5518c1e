// How our receive windows grow: a test peer sends one stream's data exactly as far as our
// window updates allow, while the application reads fast or slowly.

#include "p2p/transport/yamux/yamux_session.hpp"

#include "p2p/core/memory_pipe.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "p2p/tests/transport/yamux/raw_frames.hpp"
#include "p2p/transport/yamux/session_core.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace quibex::p2p::yamux {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using p2p::test::Bytes;
using p2p::test::run_async;

constexpr std::uint32_t kFrame = 64 * 1024;

struct PeerLog {
  std::vector<std::uint32_t> grants;  // window update deltas for the stream, in order
  std::size_t largest_credit = kInitialWindow;  // the most the peer was ever allowed to have in flight
};

// Sends `data` on stream 1 as a client would, never beyond the window, then FIN.
awaitable<void> send_within_window(ByteStream& peer, const Bytes& data, PeerLog& log) {
  std::size_t credit = kInitialWindow, sent = 0;
  std::uint16_t flags = flag::kSyn;
  while (sent < data.size()) {
    while (credit == 0) {
      auto frame = co_await test::read_frame(peer);
      if (!frame) throw std::runtime_error("session ended the connection");
      if (frame->header.type != FrameType::WindowUpdate || frame->header.stream_id != 1) continue;
      if (frame->header.length > 0) log.grants.push_back(frame->header.length);
      credit += frame->header.length;
      log.largest_credit = std::max(log.largest_credit, credit);
    }
    const std::size_t n = std::min({credit, std::size_t{kFrame}, data.size() - sent});
    const auto payload = std::span(data).subspan(sent, n);
    co_await test::send_frame(peer, {FrameType::Data, flags, 1, static_cast<std::uint32_t>(n)}, payload);
    flags = 0;
    sent += n;
    credit -= n;
  }
  co_await test::send_frame(peer, {FrameType::Data, flag::kFin, 1, 0});
}

// Reads the stream to its end in reads of `read_size`, calling `pause` after each read.
awaitable<Bytes> read_all(Session& session, std::size_t read_size, std::function<awaitable<void>()> pause) {
  auto stream = co_await session.accept_stream();
  if (!stream) throw std::runtime_error("no inbound stream");
  Bytes out, buffer(read_size);
  for (;;) {
    const std::size_t n = co_await stream->read_some(buffer);
    if (n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    co_await pause();
  }
}

struct Run {
  PeerLog log;
  Bytes received;
};

Run transfer(const Bytes& data, std::size_t read_size, std::function<awaitable<void>()> pause) {
  Run run;
  run_async([&]() -> awaitable<void> {
    auto [ours, theirs] = make_memory_pipe();
    const auto executor = co_await asio::this_coro::executor;
    Session session(std::move(ours), Role::Server, executor);
    auto received = co_await (read_all(session, read_size, pause) && send_within_window(*theirs, data, run.log));
    run.received = std::move(received);
  }, 4, std::chrono::seconds(60));
  return run;
}

awaitable<void> no_pause() { co_return; }

TEST(YamuxWindow, GrowsForAFastReaderUpToItsBound) {
  const Bytes data = p2p::test::pattern(48 * 1024 * 1024, 5);
  const auto run = transfer(data, 1024 * 1024, no_pause);
  EXPECT_EQ(run.received, data);
  ASSERT_FALSE(run.log.grants.empty());
  // The first update only gives back what was read; later ones add more than that.
  EXPECT_LE(run.log.grants.front(), kInitialWindow);
  EXPECT_GT(*std::max_element(run.log.grants.begin(), run.log.grants.end()), kInitialWindow);
  // How far it grows depends on the machine's pace (readers slower than the growth pace
  // stop it); past the bound it never goes.
  EXPECT_GT(run.log.largest_credit, std::size_t{kInitialWindow});
  EXPECT_LE(run.log.largest_credit, detail::kMaxReceiveWindow);
}

TEST(YamuxWindow, StaysAtTheInitialSizeForAReaderSlowerThanTheGrowthPace) {
  const Bytes data = p2p::test::pattern(5 * kInitialWindow / 2, 6);
  // Half a window per read, each read a little longer after the last than growth allows.
  auto pause = []() -> awaitable<void> { co_await async::sleep_for(detail::kGrowWithin + 30ms); };
  const auto run = transfer(data, kInitialWindow / 2, pause);
  EXPECT_EQ(run.received, data);
  // Every update only gives back what was read, so the peer never has more than the
  // initial window in flight.
  EXPECT_GE(run.log.grants.size(), 3u);
  EXPECT_EQ(run.log.largest_credit, kInitialWindow);
}

}  // namespace
}  // namespace quibex::p2p::yamux
