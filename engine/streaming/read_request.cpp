#include "engine/streaming/read_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

namespace quibex::engine {

namespace http = boost::beast::http;

boost::asio::awaitable<bool> read_request(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                          RequestParser& parser) {
  // A client sends its request right after it connects, so it is usually there by the time the
  // connection is accepted. Waiting for the socket to report it would hand the request, and the
  // whole answer with it, to whichever thread wakes next: a tenth of a millisecond or more on
  // the way to the first byte.
  boost::system::error_code error;
  if (!stream.socket().non_blocking()) stream.socket().non_blocking(true, error);
  if (!error) http::read(stream.socket(), buffer, parser, error);
  if (parser.is_done()) co_return true;
  if (error && error != boost::asio::error::would_block) co_return false;
  const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [waited, read] = co_await http::async_read(stream, buffer, parser, token);
  co_return !waited;
}

}  // namespace quibex::engine
