/*
 * Checks TCP streams against the real kernel over loopback: data both ways with half-close, a
 * refused connection, a reset seen from both ends, and the translation of socket errors. The
 * network tests run a coroutine under `run_async`, and two of them get a dialed and an accepted
 * stream from `connect_pair`. Coroutine bodies store what they saw in locals of the test, which
 * are checked once `run_async` has returned, because `ASSERT_*` cannot return from a coroutine.
 * The error table needs no connection.
 */
#include "p2p/transport/tcp_stream.hpp"

#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quibex::p2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using test::Bytes;
using test::bytes_of;
using test::read_to_end;
using test::run_async;

// Port 0 lets the kernel pick a free port, so tests running at once do not collide; the real port
// is read back from the bound socket.
const tcp::endpoint kLoopbackAnyPort(asio::ip::make_address_v4("127.0.0.1"), 0);

// A failed query also counts as false, so a bad descriptor cannot pass for the option being set.
bool no_delay_of(int fd) {
  int value = 0;
  socklen_t size = sizeof value;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 && value != 0;
}

struct ConnectedPair {
  std::unique_ptr<TcpStream> dialer;
  std::unique_ptr<TcpStream> listener;
  bool listener_no_delay = false;
};

// A dialed and an accepted stream over 127.0.0.1.
awaitable<ConnectedPair> connect_pair() {
  // The acceptor listens from here on, so the dial can complete even before the accept is started.
  tcp::acceptor acceptor(co_await asio::this_coro::executor, kLoopbackAnyPort);
  // `&&` runs both at once and yields both results; a failed dial arrives as a value, not as an
  // exception.
  auto [dialed, accepted] =
      co_await (tcp_connect(acceptor.local_endpoint()) && acceptor.async_accept(asio::use_awaitable));
  // Thrown so that `run_async` carries it out to the test.
  if (!dialed) throw IoException(dialed.error());
  ConnectedPair pair;
  pair.dialer = std::move(*dialed);
  // Taken before the move, since `accepted` no longer holds the descriptor afterwards. The option
  // is queried after construction, so that what the stream's constructor sets is seen.
  const int fd = accepted.native_handle();
  pair.listener = std::make_unique<TcpStream>(std::move(accepted));
  pair.listener_no_delay = no_delay_of(fd);
  co_return pair;
}

TEST(TcpStream, CarriesDataBothWaysAndHalfCloses) {
  // 3 MiB is meant to exceed what one read or write carries, so partial transfers must be joined
  // in order.
  const Bytes big = test::pattern(3 * 1024 * 1024, 7);
  Bytes at_listener, at_dialer;
  bool no_delay = false;
  tcp::endpoint local, remote;
  run_async([&]() -> awaitable<void> {
    auto pair = co_await connect_pair();
    no_delay = pair.listener_no_delay;
    // Copied out because the pair is destroyed with the coroutine, before the checks run.
    local = pair.listener->local_endpoint();
    remote = pair.dialer->local_endpoint();
    auto dialer_side = [&]() -> awaitable<void> {
      co_await pair.dialer->write_all(big);
      // The listener's `read_to_end` returns only on this end of stream; the reply then follows,
      // and the listener's own `close_write` ends the dialer's read.
      co_await pair.dialer->close_write();
      at_dialer = co_await read_to_end(*pair.dialer);
    };
    auto listener_side = [&]() -> awaitable<void> {
      at_listener = co_await read_to_end(*pair.listener);
      // Its sending side is still open after the dialer's FIN.
      co_await pair.listener->write_all(bytes_of("reply"));
      co_await pair.listener->close_write();
    };
    // Both sides must run together: a write larger than the socket buffers finishes only while the
    // peer is reading.
    co_await (dialer_side() && listener_side());
  });
  EXPECT_TRUE(no_delay);
  EXPECT_EQ(at_listener, big);
  EXPECT_EQ(at_dialer, bytes_of("reply"));
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  EXPECT_NE(remote.port(), 0);
}

TEST(TcpStream, ConnectingToAClosedPortIsRefused) {
  std::optional<Result<std::unique_ptr<TcpStream>, IoError>> dialed;
  run_async([&]() -> awaitable<void> {
    // Bound but not listening: the port stays ours, and nobody accepts on it.
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket holder(executor, tcp::v4());
    holder.bind(kLoopbackAnyPort);
    dialed.emplace(co_await tcp_connect(holder.local_endpoint()));
  });
  // The arrow reaches the result inside the optional, so this asks whether the dial succeeded, not
  // whether it ran.
  ASSERT_FALSE(dialed->has_value());
  EXPECT_EQ(dialed->error(), IoError::bare(IoErrorKind::ConnectionRefused));
}

TEST(TcpStream, ResetReachesThePeerAsConnectionReset) {
  std::optional<IoError> peer_read, peer_write, own_read;
  run_async([&]() -> awaitable<void> {
    auto pair = co_await connect_pair();
    co_await pair.dialer->write_all(bytes_of("x"));
    std::array<std::uint8_t, 1> one{};
    // Takes the only byte sent, so the listener's next read meets the reset and not leftover data.
    co_await read_exact(*pair.listener, one);
    pair.dialer->reset();
    try {
      co_await pair.dialer->read_some(one);
    } catch (const IoException& e) {
      own_read = e.error();
    }
    try {
      co_await pair.listener->read_some(one);
    } catch (const IoException& e) {
      peer_read = e.error();
    }
    // The first write after an RST may still be accepted by the kernel; later ones fail.
    const Bytes chunk(64 * 1024, 1);
    try {
      // Bounded at 100 chunks of 64 KiB, 6.25 MiB in all; if no write fails, `peer_write` stays
      // empty and the assertion below reports it.
      for (int i = 0; i < 100; ++i) co_await pair.listener->write_all(chunk);
    } catch (const IoException& e) {
      peer_write = e.error();
    }
  });
  // An empty optional never equals an error, so a read that returned normally fails here too.
  EXPECT_EQ(own_read, IoError::bare(IoErrorKind::ConnectionReset));
  EXPECT_EQ(peer_read, IoError::bare(IoErrorKind::ConnectionReset));
  ASSERT_TRUE(peer_write.has_value());
  // Either kind is right, depending on whether the write meets the reset itself or a socket
  // already shut by it.
  EXPECT_TRUE(peer_write->kind == IoErrorKind::BrokenPipe || peer_write->kind == IoErrorKind::ConnectionReset)
      << peer_write->debug();
}

TEST(TcpStream, SocketErrorsMapToTheirKinds) {
  namespace e = asio::error;
  const std::pair<boost::system::error_code, IoErrorKind> table[] = {
      {e::connection_reset, IoErrorKind::ConnectionReset},   {e::connection_refused, IoErrorKind::ConnectionRefused},
      {e::connection_aborted, IoErrorKind::ConnectionAborted}, {e::broken_pipe, IoErrorKind::BrokenPipe},
      {e::not_connected, IoErrorKind::NotConnected},         {e::timed_out, IoErrorKind::TimedOut},
      {e::eof, IoErrorKind::UnexpectedEof},                  {e::operation_aborted, IoErrorKind::Interrupted},
  };
  // Compares the whole error with a bare one, so a mapped code must not carry a message either.
  for (const auto& [code, kind] : table) EXPECT_EQ(to_io_error(code), IoError::bare(kind)) << code.message();
  // Failures without a kind keep the system's text.
  const IoError other = to_io_error(e::host_unreachable);
  EXPECT_EQ(other.kind, IoErrorKind::Other);
  EXPECT_EQ(other.message, boost::system::error_code(e::host_unreachable).message());
}

}  // namespace
}  // namespace quibex::p2p
