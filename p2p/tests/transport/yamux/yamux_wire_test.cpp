// One of our sessions against a test peer that writes and reads raw frames, to check what
// goes over the wire and how the session treats a peer that breaks the rules.

#include "p2p/transport/yamux/yamux_session.hpp"

#include "common/async/spawn.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "p2p/tests/transport/yamux/raw_frames.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace quibex::p2p::yamux {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using p2p::test::Bytes;
using p2p::test::bytes_of;
using p2p::test::eventually;
using p2p::test::run_async;
using test::RawFrame;
using test::frame_bytes;
using test::read_frame;
using test::send_frame;

// A session under test and the raw end of its connection.
struct Wired {
  // Tests that record, or hand the peer to another coroutine, move `peer` out into a shared_ptr;
  // the one here is then null.
  std::unique_ptr<Session> session;
  std::unique_ptr<ByteStream> peer;
};

// GCC 12 mishandles temporaries around co_await inside larger expressions, so results of
// co_await are always named first in these tests.
awaitable<Wired> wire(Role role, Config config = {}) {
  const auto executor = co_await asio::this_coro::executor;
  auto [ours, theirs] = make_memory_pipe();
  co_return Wired{std::make_unique<Session>(std::move(ours), role, executor, config), std::move(theirs)};
}

// For places where a frame must come: the end of the connection becomes an exception, so callers
// can use the result unchecked. Tests that expect the end call read_frame or ends_cleanly instead.
awaitable<RawFrame> next_frame(ByteStream& peer) {
  auto frame = co_await read_frame(peer);
  if (!frame) throw std::runtime_error("connection ended before the expected frame");
  co_return std::move(*frame);
}

awaitable<FrameHeader> next_header(ByteStream& peer) {
  const auto frame = co_await next_frame(peer);
  co_return frame.header;
}

// Reads once more: a further frame gives false, the end of the connection gives true. It has to
// come after every expected frame was taken, or a leftover one counts as a failure.
awaitable<bool> ends_cleanly(ByteStream& peer) {
  const auto frame = co_await read_frame(peer);
  co_return !frame.has_value();
}

// Every frame the session sends, gathered by a reader of its own while the test goes on.
struct Recording {
  // Guards `frames`: the recorder is a detached coroutine that appends while the test looks at
  // what has arrived.
  std::mutex mutex;
  std::vector<RawFrame> frames;

  // Copies under the lock, so callers can loop over the result while the recorder goes on
  // appending.
  std::vector<RawFrame> snapshot() {
    std::lock_guard lock(mutex);
    return frames;
  }
  // Counts payload only, without headers or other frame types, so the sum compares directly with a
  // window size.
  std::size_t data_bytes() {
    std::size_t total = 0;
    for (const auto& frame : snapshot())
      if (frame.header.type == FrameType::Data) total += frame.payload.size();
    return total;
  }
};

// Both pointers are taken by value and live in the coroutine's frame, because nobody awaits this
// coroutine. It stops when the connection ends.
awaitable<void> keep_recording(std::shared_ptr<Recording> recording, std::shared_ptr<ByteStream> peer) {
  for (;;) {
    auto frame = co_await read_frame(*peer);
    if (!frame) co_return;
    // Taken after the read and dropped at the end of each round, so the lock is never held while
    // the coroutine is suspended.
    std::lock_guard lock(recording->mutex);
    recording->frames.push_back(std::move(*frame));
  }
}

// From here on the recorder takes every frame from the peer's end. The test may still write to it
// but must not read from it, or the two would take frames from each other.
awaitable<std::shared_ptr<Recording>> record(std::shared_ptr<ByteStream> peer) {
  auto recording = std::make_shared<Recording>();
  const auto executor = co_await asio::this_coro::executor;
  async::spawn_detached(executor, keep_recording(recording, std::move(peer)), "recorder");
  co_return recording;
}

// What `length` means depends on the type: payload size for Data, added credit for WindowUpdate,
// the echoed value for Ping, the reason code for GoAway.
FrameHeader header(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return {type, flags, id, length};
}

TEST(YamuxWire, OpenWriteAcceptAndCloseFrames) {
  // Results are gathered here and checked after run_async, as in the other tests: gtest's ASSERT
  // macros contain a plain `return`, which a coroutine does not allow.
  std::vector<FrameHeader> seen;
  Bytes data_payload, accepted_read;
  run_async([&]() -> awaitable<void> {
    auto wired = co_await wire(Role::Client);
    auto& session = wired.session;
    auto& peer = wired.peer;
    auto first = co_await session->open_stream();
    seen.push_back(co_await next_header(*peer));  // SYN, sent before any data
    co_await (*first)->write_all(bytes_of("hi"));
    auto data = co_await next_frame(*peer);
    seen.push_back(data.header);
    data_payload = data.payload;
    co_await (*first)->close_write();
    seen.push_back(co_await next_header(*peer));
    auto second = co_await session->open_stream();
    seen.push_back(co_await next_header(*peer));
    // The peer, a server, opens stream 2 with data; taking it acknowledges it.
    co_await send_frame(*peer, header(FrameType::Data, flag::kSyn, 2, 2), bytes_of("yo"));
    auto inbound = co_await session->accept_stream();
    seen.push_back(co_await next_header(*peer));
    // read_exact fills the span it is given, so the buffer needs its size first.
    accepted_read.resize(2);
    co_await read_exact(*inbound, accepted_read);
  });
  // A client's streams take odd ids, 1 and then 3. The SYN's length adds kInitialWindow to the
  // window a stream starts with, while the ACK of an inbound stream adds 0.
  const std::vector<FrameHeader> expected = {
      header(FrameType::WindowUpdate, flag::kSyn, 1, kInitialWindow),
      header(FrameType::Data, 0, 1, 2),
      header(FrameType::Data, flag::kFin, 1, 0),
      header(FrameType::WindowUpdate, flag::kSyn, 3, kInitialWindow),
      header(FrameType::WindowUpdate, flag::kAck, 2, 0),
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(data_payload, bytes_of("hi"));
  EXPECT_EQ(accepted_read, bytes_of("yo"));
}

// A stream we open is most often a request for a whole chunk: the answer, a little over the
// initial window, comes in without waiting for a window update.
TEST(YamuxWire, AnOpenedStreamTakesTwiceTheInitialWindowBeforeAnyUpdate) {
  // Exactly the credit the peer has: the initial window plus the kInitialWindow that the SYN adds.
  // One byte more would be a violation.
  const Bytes answer = p2p::test::pattern(2 * kInitialWindow, 4);
  Bytes received;
  std::vector<FrameHeader> before_reading;
  run_async([&]() -> awaitable<void> {
    auto wired = co_await wire(Role::Client);
    std::shared_ptr<ByteStream> peer = std::move(wired.peer);
    auto opened = co_await wired.session->open_stream();
    auto stream = std::move(opened).value();
    before_reading.push_back(co_await next_header(*peer));  // the SYN
    // Has to divide the answer's size evenly, since subspan below always takes a full kFrame.
    constexpr std::size_t kFrame = 64 * 1024;
    for (std::size_t sent = 0; sent < answer.size(); sent += kFrame) {
      const auto part = std::span(answer).subspan(sent, kFrame);
      // The first frame also carries the ACK that accepts stream 1.
      co_await send_frame(*peer, header(FrameType::Data, sent == 0 ? flag::kAck : 0, 1, kFrame), part);
    }
    co_await send_frame(*peer, header(FrameType::Data, flag::kFin, 1, 0));
    // Reading starts only after everything was sent, so no read can have earned the peer more
    // window along the way.
    received = co_await p2p::test::read_to_end(*stream);
  });
  EXPECT_EQ(before_reading, std::vector<FrameHeader>{header(FrameType::WindowUpdate, flag::kSyn, 1, kInitialWindow)});
  // Data beyond the window would have ended the session instead.
  EXPECT_EQ(received, answer);
}

// The writer is stalled twice, first by the initial window and then by a grant of 100,000 bytes,
// before a last grant lets it finish. Each stall must fall exactly on the limit.
TEST(YamuxWire, NeverSendsMoreThanThePeersWindow) {
  constexpr std::uint32_t kGrant = 100'000;
  std::size_t before_grant = 0, after_grant = 0, largest_frame = 0;
  bool write_finished = false;
  // Must be larger than kInitialWindow + kGrant, or the writer would finish before the second
  // stall could be seen.
  const Bytes data = p2p::test::pattern(600'000, 9);
  run_async([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto wired = co_await wire(Role::Client);
    std::shared_ptr<ByteStream> peer = std::move(wired.peer);
    auto recording = co_await record(peer);
    auto opened = co_await wired.session->open_stream();
    auto stream = std::move(opened).value();
    std::atomic<bool> done{false};
    // The lambda has a name because its coroutine reaches the captures through the lambda object.
    // That object, `stream` and `done` must all outlive the detached writer.
    auto writer = [&]() -> awaitable<void> {
      co_await stream->write_all(data);
      done = true;
    };
    async::spawn_detached(executor, writer(), "writer");
    // Whatever arrives, then a pause in which nothing more may come.
    co_await eventually([&] { return recording->data_bytes() >= kInitialWindow; });
    co_await async::sleep_for(200ms);
    before_grant = recording->data_bytes();
    // Credit adds up: the peer has now allowed kInitialWindow + 100,000 bytes since the start, not
    // 100,000 from here on.
    co_await send_frame(*peer, header(FrameType::WindowUpdate, flag::kAck, 1, kGrant));
    co_await eventually([&] { return recording->data_bytes() >= kInitialWindow + kGrant; });
    co_await async::sleep_for(200ms);
    after_grant = recording->data_bytes();
    // More than what is left, which is 600,000 less the initial window and the first grant, so the
    // writer can run to its end.
    co_await send_frame(*peer, header(FrameType::WindowUpdate, 0, 1, 600'000));
    // Also keeps this coroutine, and the locals the writer refers to, alive until the writer is
    // done with them.
    co_await eventually([&] { return done.load(); });
    write_finished = true;
    for (const auto& frame : recording->snapshot()) largest_frame = std::max(largest_frame, frame.payload.size());
  });
  // Equality checks both sides: the window is never passed, and it is used to the last byte.
  EXPECT_EQ(before_grant, kInitialWindow);
  EXPECT_EQ(after_grant, kInitialWindow + kGrant);
  EXPECT_LE(largest_frame, Config{}.max_frame_payload);
  EXPECT_TRUE(write_finished);
}

// The peer sends half a window. Reading all but one byte of it must bring no update, and the last
// byte must bring one for the whole half.
TEST(YamuxWire, GrantsWindowOnceHalfOfItHasBeenRead) {
  std::vector<FrameHeader> after_almost_half, after_half;
  const Bytes half(kInitialWindow / 2, 7);
  run_async([&]() -> awaitable<void> {
    auto wired = co_await wire(Role::Server);
    std::shared_ptr<ByteStream> peer = std::move(wired.peer);
    auto recording = co_await record(peer);
    auto headers = [&] {
      std::vector<FrameHeader> out;
      for (const auto& frame : recording->snapshot()) out.push_back(frame.header);
      return out;
    };
    co_await send_frame(*peer, header(FrameType::Data, flag::kSyn, 1, static_cast<std::uint32_t>(half.size())), half);
    auto stream = co_await wired.session->accept_stream();
    Bytes sink(half.size() - 1);
    co_await read_exact(*stream, sink);
    // That no frame comes can't be waited for, so a wrong early update gets 100 ms to show up.
    co_await async::sleep_for(100ms);
    after_almost_half = headers();
    // This one byte brings the total read to kInitialWindow / 2.
    co_await read_exact(*stream, std::span(sink).first(1));
    co_await eventually([&] { return headers().size() > after_almost_half.size(); });
    after_half = headers();
  });
  const std::vector<FrameHeader> ack = {header(FrameType::WindowUpdate, flag::kAck, 1, 0)};
  EXPECT_EQ(after_almost_half, ack);
  // The update covers everything read since the start, (half - 1) + 1 bytes, not just the last
  // read.
  const std::vector<FrameHeader> granted = {ack[0], header(FrameType::WindowUpdate, 0, 1, kInitialWindow / 2)};
  EXPECT_EQ(after_half, granted);
}

TEST(YamuxWire, PingIsAnsweredWithTheSameValue) {
  std::optional<RawFrame> answer;
  run_async([&]() -> awaitable<void> {
    auto wired = co_await wire(Role::Server);
    auto& peer = wired.peer;
    // A ping belongs to the whole session, hence stream 0, and carries its value in the length
    // field.
    co_await send_frame(*peer, header(FrameType::Ping, flag::kSyn, 0, 0xdeadbeef));
    answer = co_await next_frame(*peer);
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header, header(FrameType::Ping, flag::kAck, 0, 0xdeadbeef));
}

TEST(YamuxWire, GoAwayFromThePeerEndsTheSession) {
  bool accept_ended = false, closed = false, peer_saw_end = false;
  std::optional<IoError> open_failure;
  run_async([&]() -> awaitable<void> {
    auto wired = co_await wire(Role::Client);
    auto& session = wired.session;
    auto& peer = wired.peer;
    co_await send_frame(*peer, header(FrameType::GoAway, 0, 0, 0));
    // Returns null once the session has ended. Waiting for that first ensures the GoAway was
    // handled before is_closed and open_stream are tried.
    const auto next = co_await session->accept_stream();
    accept_ended = next == nullptr;
    closed = session->is_closed();
    auto opened = co_await session->open_stream();
    if (!opened) open_failure = opened.error();
    // No GoAway comes back, only the end of the connection.
    peer_saw_end = co_await ends_cleanly(*peer);
  });
  EXPECT_TRUE(accept_ended);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(open_failure.has_value());
  // Compares the exact text, so rewording this error means changing the test too.
  EXPECT_EQ(open_failure->display(), "yamux session closed");
  EXPECT_TRUE(peer_saw_end);
}

TEST(YamuxWire, CloseSendsANormalGoAwayAndEndsTheConnection) {
  std::optional<RawFrame> goaway;
  bool ended_after = false;
  run_async([&]() -> awaitable<void> {
    auto wired = co_await wire(Role::Client);
    auto& session = wired.session;
    auto& peer = wired.peer;
    // Not a coroutine to await: the GoAway is sent afterwards, and the read below waits for it.
    session->close();
    goaway = co_await next_frame(*peer);
    ended_after = co_await ends_cleanly(*peer);
  });
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(goaway->header, header(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::Normal)));
  EXPECT_TRUE(ended_after);
}

TEST(YamuxWire, InboundStreamsBeyondTheBacklogAreReset) {
  std::vector<FrameHeader> seen;
  run_async([&]() -> awaitable<void> {
    Config config;
    config.max_accept_backlog = 2;
    auto wired = co_await wire(Role::Server, config);
    auto& session = wired.session;
    auto& peer = wired.peer;
    // With room for two, streams 1 and 3 wait to be accepted and 5 is refused.
    for (std::uint32_t id : {1u, 3u, 5u}) co_await send_frame(*peer, header(FrameType::WindowUpdate, flag::kSyn, id, 0));
    // The reset must be read before accepting anything. It shows that all three SYNs were handled;
    // an earlier accept could have freed a place for stream 5.
    seen.push_back(co_await next_header(*peer));
    // Taking one makes room again.
    auto first = co_await session->accept_stream();
    seen.push_back(co_await next_header(*peer));
    // Stream 7 gets the place that stream 1 left, next to 3 which still waits.
    co_await send_frame(*peer, header(FrameType::WindowUpdate, flag::kSyn, 7, 0));
    auto second = co_await session->accept_stream();
    auto third = co_await session->accept_stream();
    // ACKs follow the order of acceptance, 3 and then 7.
    seen.push_back(co_await next_header(*peer));
    seen.push_back(co_await next_header(*peer));
  });
  const std::vector<FrameHeader> expected = {
      header(FrameType::WindowUpdate, flag::kRst, 5, 0),
      header(FrameType::WindowUpdate, flag::kAck, 1, 0),
      header(FrameType::WindowUpdate, flag::kAck, 3, 0),
      header(FrameType::WindowUpdate, flag::kAck, 7, 0),
  };
  EXPECT_EQ(seen, expected);
}

TEST(YamuxWire, OpeningWaitsWhileTooManyStreamsAreUnacknowledged) {
  // Both start as the opposite of what is expected, so a value that was never set fails the test.
  bool third_early = true, third_later = false;
  run_async([&]() -> awaitable<void> {
    Config config;
    config.max_ack_backlog = 2;
    auto wired = co_await wire(Role::Client, config);
    auto& session = wired.session;
    auto& peer = wired.peer;
    auto one = co_await session->open_stream();
    auto two = co_await session->open_stream();
    std::atomic<bool> finished{false}, opened{false};
    auto third = [&]() -> awaitable<void> {
      const auto stream = co_await session->open_stream();
      // Set before `finished`, so whoever sees `finished` also sees the final `opened`.
      opened = stream.has_value();
      finished = true;
    };
    const auto executor = co_await asio::this_coro::executor;
    async::spawn_detached(executor, third(), "third open");
    co_await async::sleep_for(100ms);
    third_early = finished;
    // Acknowledging stream 1 leaves only stream 2 unacknowledged, below the limit of two, so the
    // third open can go ahead.
    co_await send_frame(*peer, header(FrameType::WindowUpdate, flag::kAck, 1, 0));
    co_await eventually([&] { return finished.load(); });
    third_later = opened;
  });
  EXPECT_FALSE(third_early);
  EXPECT_TRUE(third_later);
}

// Stream 9 was never opened. Only that stream is refused, by a window update with RST; the session
// answers with no GoAway, unlike in the violations below.
TEST(YamuxWire, DataForAStreamNobodyHasIsAnsweredWithReset) {
  std::optional<RawFrame> answer;
  run_async([&]() -> awaitable<void> {
    auto wired = co_await wire(Role::Server);
    auto& peer = wired.peer;
    co_await send_frame(*peer, header(FrameType::Data, 0, 9, 3), bytes_of("abc"));
    answer = co_await next_frame(*peer);
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header, header(FrameType::WindowUpdate, flag::kRst, 9, 0));
}

struct Violation {
  const char* name;
  std::vector<Bytes> frames;  // what the peer (a client) sends
};

// Header and payload agree in size here. A case that needs them to differ calls frame_bytes
// itself.
Bytes data_frame(std::uint16_t flags, std::uint32_t id, std::size_t size) {
  return frame_bytes(header(FrameType::Data, flags, id, static_cast<std::uint32_t>(size)), Bytes(size, 1));
}

// gtest finds this by argument-dependent lookup and prints the case's name for the parameter.
void PrintTo(const Violation& violation, std::ostream* out) { *out << violation.name; }

class YamuxViolation : public ::testing::TestWithParam<Violation> {};

TEST_P(YamuxViolation, EndsTheSessionWithAProtocolErrorGoAway) {
  std::optional<RawFrame> last;
  bool accept_ended = false;
  run_async([&]() -> awaitable<void> {
    auto wired = co_await wire(Role::Server);
    auto& session = wired.session;
    auto& peer = wired.peer;
    for (const auto& frame : GetParam().frames) co_await peer->write_all(frame);
    // Whatever came before, the last frame is GoAway and then the connection ends.
    for (;;) {
      auto frame = co_await read_frame(*peer);
      if (!frame) break;
      // Overwritten by each frame, so ACKs or resets sent before the GoAway don't matter.
      last = std::move(frame);
    }
    // Streams opened before the violation may still wait in the backlog, so they are taken out
    // until accept_stream returns null.
    for (;;) {
      const auto stream = co_await session->accept_stream();
      if (!stream) break;
    }
    accept_ended = session->is_closed();
  });
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->header, header(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::ProtocolError)));
  EXPECT_TRUE(accept_ended);
}

// Several cases sit right on a limit. DataBeyondTheWindow fills the window exactly, then sends one
// byte more. FrameLargerThanAnyWindow passes only a header announcing one byte too many, so the
// session has to refuse it without waiting for the payload. SendWindowOverflow adds 0xffffffff to
// a window that already holds the initial size, which no longer fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamuxViolation,
    ::testing::Values(
        Violation{"DataBeyondTheWindow", {data_frame(flag::kSyn, 1, kInitialWindow), data_frame(0, 1, 1)}},
        Violation{"FrameLargerThanAnyWindow", {frame_bytes(header(FrameType::Data, flag::kSyn, 1, kInitialWindow + 1))}},
        Violation{"UnknownVersion", {Bytes{1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}}},
        Violation{"UnknownType", {Bytes{0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        Violation{"SynWithTheServersParity", {data_frame(flag::kSyn, 2, 1)}},
        Violation{"SynForAnOpenStream", {data_frame(flag::kSyn, 1, 1), data_frame(flag::kSyn, 1, 1)}},
        Violation{"StreamFrameOnStreamZero", {data_frame(0, 0, 1)}},
        Violation{"DataAfterFin", {data_frame(flag::kSyn | flag::kFin, 1, 1), data_frame(0, 1, 1)}},
        Violation{"SendWindowOverflow",
                  {frame_bytes(header(FrameType::WindowUpdate, flag::kSyn, 1, 0xffffffff))}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quibex::p2p::yamux
