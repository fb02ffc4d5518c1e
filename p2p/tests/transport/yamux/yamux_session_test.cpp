// Two of our sessions talking to each other over an in-memory connection, on a run time with
// four threads, so that substreams are used from several threads at once.

#include "p2p/transport/yamux/yamux_session.hpp"

#include "common/async/channel.hpp"
#include "common/async/spawn.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/transport/tcp_stream.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstring>

namespace quibex::p2p::yamux {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using p2p::test::Bytes;
using p2p::test::bytes_of;
using p2p::test::eventually;
using p2p::test::pattern;
using p2p::test::read_to_end;
using p2p::test::run_async;

// The two ends of one in-memory connection, each owned here; destroying a member ends that side.
struct SessionPair {
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

// Both sessions run on the executor of the calling coroutine, so this has to be awaited inside
// run_async. The roles must differ, one Client and one Server, for the two ends of a pipe.
awaitable<SessionPair> make_sessions() {
  auto executor = co_await asio::this_coro::executor;
  auto [a, b] = make_memory_pipe();
  co_return SessionPair{std::make_unique<Session>(std::move(a), Role::Client, executor),
                        std::make_unique<Session>(std::move(b), Role::Server, executor)};
}

// Turns a refused open into an exception, so that a test stops there and does not go on with a
// missing stream.
awaitable<std::unique_ptr<ByteStream>> open(Session& session) {
  auto stream = co_await session.open_stream();
  if (!stream) throw IoException(stream.error());
  co_return std::move(*stream);
}

// Not a divisor of the frame sizes, so that reads end inside frames.
constexpr std::size_t kUnalignedReadSize = 40000;

// Reads and throws away data until the stream ends or fails. It gives the kind of the failure, or
// nullopt for an orderly end, so a test can tell a reset from a FIN. It waits as long as neither
// comes.
awaitable<std::optional<IoErrorKind>> read_failure(ByteStream& stream) {
  try {
    std::array<std::uint8_t, 64> buffer{};
    for (;;) {
      const std::size_t n = co_await stream.read_some(buffer);
      if (n == 0) break;
    }
  } catch (const IoException& e) {
    co_return e.error().kind;
  }
  co_return std::nullopt;
}

// Tries one small write and gives the kind of the failure, or nullopt when the stream took the
// bytes.
awaitable<std::optional<IoErrorKind>> write_failure(ByteStream& stream) {
  try {
    co_await stream.write_all(bytes_of("more"));
  } catch (const IoException& e) {
    co_return e.error().kind;
  }
  co_return std::nullopt;
}

TEST(YamuxSession, OpensAcceptsAndHalfClosesEachDirection) {
  Bytes at_server, at_client;
  std::size_t open_during = 0;
  bool count_back_to_zero = false;
  bool change_time_moved = false;
  run_async([&]() -> awaitable<void> {
    auto sessions = co_await make_sessions();
    // Taken before the stream is opened, since the check below wants a strictly later time.
    auto before = sessions.server->streams_changed_at();
    auto outbound = co_await open(*sessions.client);
    co_await outbound->write_all(bytes_of("hello"));
    co_await outbound->close_write();
    auto inbound = co_await sessions.server->accept_stream();
    // Still 1 even if the client's FIN has already arrived: the server has not closed its own
    // direction, and a stream counts until both are done.
    open_during = sessions.server->open_streams();
    change_time_moved = sessions.server->streams_changed_at() > before;
    // The server reads to the client's FIN and can still answer.
    at_server = co_await read_to_end(*inbound, kUnalignedReadSize);
    co_await inbound->write_all(bytes_of("world"));
    co_await inbound->close_write();
    at_client = co_await read_to_end(*outbound, kUnalignedReadSize);
    // The last FIN travels on its own after the reads return, so the counts are waited for and not
    // read once.
    co_await eventually([&] {
      return sessions.client->open_streams() == 0 && sessions.server->open_streams() == 0;
    });
    count_back_to_zero = true;
  });
  EXPECT_EQ(at_server, bytes_of("hello"));
  EXPECT_EQ(at_client, bytes_of("world"));
  EXPECT_EQ(open_during, 1u);
  EXPECT_TRUE(change_time_moved);
  EXPECT_TRUE(count_back_to_zero);
}

// The same over a real loopback connection, where the session's strand is what keeps the
// socket's reads and writes apart.
TEST(YamuxSession, RunsOverALoopbackTcpConnection) {
  // Each way carries several windows of 256 KiB. Size and seed differ between the two, so data
  // that ended up in the wrong direction would not compare equal.
  const Bytes up = pattern(1'500'000, 21), down = pattern(1'200'000, 22);
  Bytes at_server, at_client;
  run_async([&]() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port; local_endpoint() then tells the dialing side
    // which one it was.
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto [dialed, accepted] =
        co_await (tcp_connect(acceptor.local_endpoint()) && acceptor.async_accept(asio::use_awaitable));
    if (!dialed) throw IoException(dialed.error());
    Session client(std::move(*dialed), Role::Client, executor);
    Session server(std::make_unique<TcpStream>(std::move(accepted)), Role::Server, executor);
    auto outbound = co_await open(client);
    auto inbound = co_await server.accept_stream();
    // Each side reads while it writes: more than a window each way would otherwise stall.
    auto send = [](ByteStream& stream, const Bytes& data) -> awaitable<void> {
      co_await stream.write_all(data);
      co_await stream.close_write();
    };
    auto receive = [](ByteStream& stream, Bytes& into) -> awaitable<void> {
      into = co_await read_to_end(stream, kUnalignedReadSize);
    };
    // All four run at once on the two streams. If one throws, the others are cancelled and the
    // exception comes out here.
    co_await (send(*outbound, up) && receive(*outbound, at_client) && send(*inbound, down) &&
              receive(*inbound, at_server));
  });
  EXPECT_EQ(at_server, up);
  EXPECT_EQ(at_client, down);
}

// Closing the write side is the stream's own doing, so a later write is told BrokenPipe and not
// ConnectionReset, the kind that a reset gives.
TEST(YamuxSession, WritingAfterCloseWriteIsABrokenPipe) {
  std::optional<IoErrorKind> failure;
  run_async([&]() -> awaitable<void> {
    auto sessions = co_await make_sessions();
    auto stream = co_await open(*sessions.client);
    co_await stream->close_write();
    failure = co_await write_failure(*stream);
  });
  EXPECT_EQ(failure, IoErrorKind::BrokenPipe);
}

// 100 streams at once, each sending 262,173 bytes each way while it receives, so every stream
// runs out of its 256 KiB window and lives on window updates.
TEST(YamuxSession, HundredConcurrentStreamsCarryBigPayloadsBothWays) {
  constexpr int kStreams = 100;
  // 29 bytes more than the window of 262,144: a sender cannot finish until the other side has read
  // and granted more.
  constexpr std::size_t kPayload = 262'173;
  std::vector<std::string> failures;
  int finished = 0;
  run_async([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto sessions = co_await make_sessions();
    // Room for one outcome from each of the 200 tasks, so that reporting does not have to wait for
    // the loop that collects them.
    auto channel = async::make_channel<std::string>(2 * kStreams);
    auto& report = channel.first;
    auto& reports = channel.second;

    auto client_payload = [](std::uint32_t i) {
      Bytes payload = pattern(kPayload, i);
      // The number takes the place of the first four pattern bytes, in the byte order of the
      // machine, which is fine as both ends run in this process.
      std::memcpy(payload.data(), &i, sizeof i);  // tells the server which stream this is
      return payload;
    };
    // Sends and receives at the same time on one stream. Writing everything first could leave both
    // ends waiting for window that only the other's reading frees.
    auto exchange = [](ByteStream& stream, Bytes send) -> awaitable<Bytes> {
      auto writer = [&]() -> awaitable<void> {
        co_await stream.write_all(send);
        co_await stream.close_write();
      };
      // The writer yields nothing, so the combined result is just the bytes that were read. `send`
      // and the writer lambda live in this coroutine's frame, which stays until both halves are
      // done.
      auto received = co_await (writer() && read_to_end(stream, kUnalignedReadSize));
      co_return received;
    };
    // The coroutine reaches its captures through the lambda object, so `client_task` has to
    // outlive the tasks started from it. The collecting loop at the end keeps this frame alive
    // until their outcomes are in. The same goes for `server_task`.
    auto client_task = [&, report = report](std::uint32_t i, std::unique_ptr<ByteStream> stream) mutable
        -> awaitable<void> {
      const Bytes received = co_await exchange(*stream, client_payload(i));
      std::string outcome;
      // Client payloads use the seeds 0 to 99 and server payloads 1000 to 1099, so data from
      // another stream or from the wrong direction shows up as a mismatch. An empty outcome means
      // success.
      if (received != pattern(kPayload, 1000 + i)) outcome = "client stream " + std::to_string(i) + " got wrong data";
      co_await report.async_send(std::move(outcome), asio::use_awaitable);
    };
    auto server_task = [&, report = report](std::unique_ptr<ByteStream> stream) mutable -> awaitable<void> {
      std::uint32_t i = 0;
      // The number has to be read before the exchange, because the server's own payload depends on
      // it. This way the test does not rely on the order in which streams are accepted.
      co_await read_exact(*stream, std::span(reinterpret_cast<std::uint8_t*>(&i), sizeof i));
      Bytes received = co_await exchange(*stream, pattern(kPayload, 1000 + i));
      // Puts the four bytes already read back in front, so that the whole payload can be compared
      // with what the client sent.
      received.insert(received.begin(), reinterpret_cast<std::uint8_t*>(&i),
                      reinterpret_cast<std::uint8_t*>(&i) + sizeof i);
      std::string outcome;
      if (received != client_payload(i)) outcome = "server stream " + std::to_string(i) + " got wrong data";
      co_await report.async_send(std::move(outcome), asio::use_awaitable);
    };

    // Each task starts as soon as its stream is open, so the early streams already send while the
    // later ones are still being opened.
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto stream = co_await open(*sessions.client);
      async::spawn_detached(executor, client_task(i, std::move(stream)), "client stream");
    }
    for (int i = 0; i < kStreams; ++i) {
      auto stream = co_await sessions.server->accept_stream();
      if (!stream) throw std::runtime_error("session ended while accepting");
      async::spawn_detached(executor, server_task(std::move(stream)), "server stream");
    }
    // Gives up only the sender held by this frame; the tasks report through the copies that the
    // two lambdas captured.
    report.reset();
    while (finished < 2 * kStreams) {
      auto outcome = co_await reports.async_receive(asio::use_awaitable);
      if (!outcome) break;
      ++finished;
      if (!outcome->empty()) failures.push_back(*outcome);
    }
  });
  EXPECT_EQ(finished, 2 * kStreams);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(YamuxSession, ResetFailsTheStreamAtBothEnds) {
  std::optional<IoErrorKind> own_read, own_write, peer_read, peer_write;
  Bytes peer_got;
  run_async([&]() -> awaitable<void> {
    auto sessions = co_await make_sessions();
    auto outbound = co_await open(*sessions.client);
    co_await outbound->write_all(bytes_of("abc"));
    auto inbound = co_await sessions.server->accept_stream();
    peer_got.resize(3);
    // Reads the data before the reset, so that what is checked afterwards is the reset alone.
    co_await read_exact(*inbound, peer_got);
    outbound->reset();
    own_read = co_await read_failure(*outbound);
    own_write = co_await write_failure(*outbound);
    // The read waits until the RST has arrived. The write must come after it: tried earlier, it
    // could still be accepted.
    peer_read = co_await read_failure(*inbound);
    peer_write = co_await write_failure(*inbound);
  });
  EXPECT_EQ(peer_got, bytes_of("abc"));
  EXPECT_EQ(own_read, IoErrorKind::ConnectionReset);
  EXPECT_EQ(own_write, IoErrorKind::ConnectionReset);
  EXPECT_EQ(peer_read, IoErrorKind::ConnectionReset);
  EXPECT_EQ(peer_write, IoErrorKind::ConnectionReset);
}

TEST(YamuxSession, AResetGoesBehindWhatWasWrittenBeforeIt) {
  Bytes peer_got;
  std::optional<IoErrorKind> peer_read;
  run_async([&]() -> awaitable<void> {
    auto sessions = co_await make_sessions();
    auto outbound = co_await open(*sessions.client);
    // Nothing has been written yet, so opening alone is enough to make the stream known to the
    // other side.
    auto inbound = co_await sessions.server->accept_stream();
    // As a listener that writes its refusal and gives the stream up at once.
    co_await inbound->write_all(bytes_of("na\n"));
    inbound->reset();
    peer_got.resize(3);
    // Reads exactly the three bytes written before the reset. Had the RST overtaken them, this
    // would throw.
    co_await read_exact(*outbound, peer_got);
    peer_read = co_await read_failure(*outbound);
  });
  EXPECT_EQ(peer_got, bytes_of("na\n"));
  EXPECT_EQ(peer_read, IoErrorKind::ConnectionReset);
}

TEST(YamuxSession, DroppingAnUnfinishedStreamResetsItButKeepsWhatArrivedReadable) {
  Bytes peer_got;
  std::optional<IoErrorKind> peer_read;
  std::size_t open_after = 1;
  run_async([&]() -> awaitable<void> {
    auto sessions = co_await make_sessions();
    auto outbound = co_await open(*sessions.client);
    co_await outbound->write_all(bytes_of("last words"));
    // Data frames leave in order, so once a later stream's data is read, ours has arrived.
    auto later = co_await open(*sessions.client);
    co_await later->write_all(bytes_of("x"));
    // Streams are handed out in the order they were opened, so the first is `outbound`'s other end
    // and the second is `later`'s.
    auto inbound = co_await sessions.server->accept_stream();
    auto later_inbound = co_await sessions.server->accept_stream();
    Bytes x(1);
    co_await read_exact(*later_inbound, x);
    // Destroying the handle without close_write() counts as a reset. Only `later` remains open on
    // the client, which the count right after it shows.
    outbound.reset();
    open_after = sessions.client->open_streams();
    // Wait for the RST to arrive before reading.
    co_await eventually([&] { return sessions.server->open_streams() == 1; });
    peer_got.resize(10);
    co_await read_exact(*inbound, peer_got);
    peer_read = co_await read_failure(*inbound);
  });
  EXPECT_EQ(open_after, 1u);
  EXPECT_EQ(peer_got, bytes_of("last words"));
  EXPECT_EQ(peer_read, IoErrorKind::ConnectionReset);
}

TEST(YamuxSession, CloseDeliversWhatWasWrittenThenEndsBothSessions) {
  // More than two windows, so the client can finish writing only while the server reads; that is
  // why the two sides run side by side below.
  const Bytes data = pattern(700'000, 3);
  Bytes at_server;
  bool accept_ended = false, server_closed = false, client_closed = false;
  std::optional<IoError> open_after_close;
  std::optional<IoErrorKind> write_after_close;
  run_async([&]() -> awaitable<void> {
    auto sessions = co_await make_sessions();
    auto outbound = co_await open(*sessions.client);
    auto inbound = co_await sessions.server->accept_stream();
    auto client_side = [&]() -> awaitable<void> {
      co_await outbound->write_all(data);
      co_await outbound->close_write();
      // Called right after the last write, when data and FIN may still be queued. The session
      // counts as closed at once, yet the server must still get everything.
      sessions.client->close();
      client_closed = sessions.client->is_closed();
      auto opened = co_await sessions.client->open_stream();
      if (!opened) open_after_close = opened.error();
      // The stream was closed for writing before the session was, and the write reports that with
      // BrokenPipe, where a new open gets ConnectionAborted.
      write_after_close = co_await write_failure(*outbound);
    };
    auto server_side = [&]() -> awaitable<void> {
      at_server = co_await read_to_end(*inbound, kUnalignedReadSize);
      // A null stream is how accept_stream() tells that the session is over; it does not throw.
      const auto next = co_await sessions.server->accept_stream();
      accept_ended = next == nullptr;
      server_closed = sessions.server->is_closed();
    };
    co_await (client_side() && server_side());
  });
  EXPECT_EQ(at_server, data);
  EXPECT_TRUE(client_closed);
  EXPECT_TRUE(accept_ended);
  EXPECT_TRUE(server_closed);
  ASSERT_TRUE(open_after_close.has_value());
  EXPECT_EQ(open_after_close->kind, IoErrorKind::ConnectionAborted);
  EXPECT_EQ(write_after_close, IoErrorKind::BrokenPipe);
}

// Only one end has a session here; the test plays the remote on the bare pipe, so that it can
// vanish without a reset or a goodbye.
TEST(YamuxSession, LosingTheConnectionEndsTheSessionAndItsStreams) {
  bool accept_ended = false;
  std::optional<IoErrorKind> stream_read;
  const Bytes syn_for_stream_1{0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  run_async([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto [a, b] = make_memory_pipe();
    Session session(std::move(a), Role::Server, executor);
    co_await b->write_all(syn_for_stream_1);
    auto inbound = co_await session.accept_stream();
    b.reset();  // the connection drops
    // The stream itself was not reset by the remote, so the kind is ConnectionAborted and not
    // ConnectionReset.
    stream_read = co_await read_failure(*inbound);
    const auto next = co_await session.accept_stream();
    accept_ended = next == nullptr;
  });
  EXPECT_EQ(stream_read, IoErrorKind::ConnectionAborted);
  EXPECT_TRUE(accept_ended);
}

}  // namespace
}  // namespace quibex::p2p::yamux
