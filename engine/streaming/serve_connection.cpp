#include "engine/streaming/serve_connection.hpp"

#include "common/log.hpp"
#include "engine/streaming/read_request.hpp"
#include "engine/streaming/route_request.hpp"
#include "engine/streaming/streaming_logger.hpp"
#include "engine/streaming/write_now_or_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include <exception>

#include <netinet/tcp.h>

namespace quibex::engine {

namespace http = boost::beast::http;

namespace {

constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);
// Bytes written but not yet sendable that a connection's socket holds before it takes no more.
constexpr int kUnsentBytesQueued = 64 * 1024;
// No route reads a request body; a client may not make the server hold one.
constexpr std::uint64_t kRequestBodyLimit = 4096;

// Writes the head with the body's first piece, then each further piece as it is fetched; false
// when the connection must end (a write failed, or the body could not be completed, in which
// case the client must not take the short body for the whole).
boost::asio::awaitable<bool> write_in_pieces(boost::beast::tcp_stream& stream, HttpReply reply) {
  auto first = co_await reply.more->next();
  if (!first) co_return false;
  // One write for the head and the first bytes: the client sees its first byte a system call
  // and a turn of the scheduler sooner.
  const http::fields::writer head(reply.response.base(), reply.response.version(), reply.response.result_int());
  const auto first_bytes = *first ? (*first)->buffer() : boost::asio::const_buffer();
  const auto head_and_first = boost::beast::buffers_cat(head.get(), first_bytes);
  if (co_await write_now_or_wait(stream.socket(), head_and_first)) co_return false;
  if (!*first) co_return true;
  for (;;) {
    auto piece = co_await reply.more->next();
    if (!piece) co_return false;
    if (!*piece) co_return true;
    if (co_await write_now_or_wait(stream.socket(), (*piece)->buffer())) co_return false;
  }
}

boost::asio::awaitable<void> serve_requests(boost::beast::tcp_stream& stream,
                                            std::shared_ptr<const StreamingState> state, std::uint16_t port) {
  boost::beast::flat_buffer buffer;
  const auto& timings = state->dht.timings();
  for (;;) {
    RequestParser parser;
    parser.body_limit(kRequestBodyLimit);
    // The client closing the connection, sending what is not HTTP or nothing for too long
    // ends it, so that idle connections do not keep the server's room.
    stream.expires_after(timings.real(timings.stream_idle_limit));
    if (!co_await read_request(stream, buffer, parser)) co_return;
    stream.expires_never();
    const auto request = parser.release();
    auto reply = co_await route_request(request, state, port);
    const bool keep_alive = reply.response.keep_alive();
    boost::system::error_code error;
    if (request.method() == http::verb::head) {
      // The GET answer's status and headers, Content-Length included, without its body.
      http::response<http::empty_body> head(std::move(reply.response.base()));
      std::tie(error, std::ignore) = co_await http::async_write(stream, head, kToken);
    } else if (reply.more) {
      if (!co_await write_in_pieces(stream, std::move(reply))) co_return;
    } else {
      std::tie(error, std::ignore) = co_await http::async_write(stream, reply.response, kToken);
    }
    if (error || !keep_alive) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const StreamingState> state, std::uint16_t port) {
  // A body goes out as one write per chunk; without this the small tail of each write would
  // wait for the client's acknowledgement of the one before.
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
#ifdef TCP_NOTSENT_LOWAT
  // Little queued beyond what the client's window admits: a player that stops reading leaves
  // less in the kernel, and what the window admits is sent by this server's own writes rather
  // than by the client's acknowledgements, which on loopback run on the client's time.
  // Measured with curl on loopback, where the client is the limit: a 1 GiB stream took 12%
  // less time (30 runs each way, taking turns).
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytesQueued, sizeof kUnsentBytesQueued);
#endif
  boost::beast::tcp_stream stream(std::move(socket));
  try {
    co_await serve_requests(stream, std::move(state), port);
  } catch (const std::exception& error) {
    stream_log::logger()->error("[streaming] connection ended by an error: {}", log::escape(error.what()));
  }
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quibex::engine
