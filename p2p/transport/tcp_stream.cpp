/*
 * Adapts a connected TCP socket to the ByteStream interface and opens outbound ones. Socket
 * operations deliver their error as a value, which the stream methods turn into an IoException and
 * tcp_connect returns in its Result. The reset_ flag is shared by all stream operations: once set
 * it is never cleared, and from then on failures are reported as ConnectionReset.
 */
#include "p2p/transport/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quibex::p2p {

namespace asio = boost::asio;
using boost::system::error_code;

IoError to_io_error(const error_code& error) {
  namespace e = asio::error;
  struct Mapping {
    error_code code;
    IoErrorKind kind;
  };
  const Mapping table[] = {
      {e::connection_reset, IoErrorKind::ConnectionReset},
      {e::connection_refused, IoErrorKind::ConnectionRefused},
      {e::connection_aborted, IoErrorKind::ConnectionAborted},
      {e::broken_pipe, IoErrorKind::BrokenPipe},
      {e::shut_down, IoErrorKind::BrokenPipe},
      {e::not_connected, IoErrorKind::NotConnected},
      {e::timed_out, IoErrorKind::TimedOut},
      {e::access_denied, IoErrorKind::PermissionDenied},
      {e::no_permission, IoErrorKind::PermissionDenied},
      {e::interrupted, IoErrorKind::Interrupted},
      {e::operation_aborted, IoErrorKind::Interrupted},
      {e::invalid_argument, IoErrorKind::InvalidInput},
      {e::eof, IoErrorKind::UnexpectedEof},
  };
  // Error codes compare by category as well as number, so equal numbers from different categories
  // do not match.
  for (const auto& mapping : table) {
    if (error == mapping.code) return IoError::bare(mapping.kind);
  }
  // Keep the system's description of failures that have no kind of their own.
  return IoError::custom(IoErrorKind::Other, error.message());
}

// The endpoints are stored now because a closed socket can no longer report them. Errors are
// ignored: if the peer has already gone, the remote endpoint stays default-constructed and the
// first read or write reports the failure.
TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  local_ = socket_.local_endpoint(ignored);
  remote_ = socket_.remote_endpoint(ignored);
}

void TcpStream::throw_failure(const error_code& error) const {
  // A local reset closes the socket under any pending operation; report the reset, not the
  // cancellation or the closed descriptor it causes.
  if (reset_.load()) throw IoException(IoError::bare(IoErrorKind::ConnectionReset));
  throw IoException(to_io_error(error));
}

asio::awaitable<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buffer) {
  // The empty error code is never translated, since reset_ is already true and throw_failure
  // checks it first.
  if (reset_.load()) throw_failure({});
  auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                     asio::as_tuple(asio::use_awaitable));
  // An orderly end of stream is a result of 0 and not an exception, so callers should pass a
  // non-empty buffer to tell the two apart.
  if (error == asio::error::eof) co_return 0;
  if (error) throw_failure(error);
  co_return n;
}

asio::awaitable<void> TcpStream::write_all(std::span<const std::uint8_t> data) {
  if (reset_.load()) throw_failure({});
  // async_write repeats partial writes until everything is sent or an error occurs; on an error,
  // part of the data may already have gone out.
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                               asio::as_tuple(asio::use_awaitable));
  if (error) throw_failure(error);
}

asio::awaitable<void> TcpStream::close_write() {
  if (reset_.load()) throw_failure({});
  error_code error;
  // Only the sending half is shut down, so reads can continue until the peer closes its side.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  if (error) throw_failure(error);
  co_return;
}

void TcpStream::reset() {
  // The flag is set before the socket closes, so that an operation woken by the close already sees
  // it. A second call does nothing.
  if (reset_.exchange(true)) return;
  error_code ignored;
  // With a linger time of zero, closing discards unsent data and sends an RST.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

asio::awaitable<Result<std::unique_ptr<TcpStream>, IoError>> tcp_connect(asio::ip::tcp::endpoint endpoint) {
  auto connected = co_await tcp_connect(endpoint, co_await asio::this_coro::executor);
  co_return connected;
}

asio::awaitable<Result<std::unique_ptr<TcpStream>, IoError>> tcp_connect(asio::ip::tcp::endpoint endpoint,
                                                                      asio::any_io_executor executor) {
  asio::ip::tcp::socket socket(std::move(executor));
  // async_connect opens the socket itself, with the protocol of the endpoint, v4 or v6.
  auto [error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail(to_io_error(error));
  co_return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace quibex::p2p
