#include "engine/streaming/serve_connection.hpp"

#include "engine/streaming/route_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace quibex::engine {

namespace http = boost::beast::http;

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const StreamingState> state, std::uint16_t port) {
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  for (;;) {
    HttpRequest request;
    // The client closing the connection, or sending what is not HTTP, ends it.
    if (auto [error, read] = co_await http::async_read(stream, buffer, request, token); error) break;
    auto response = route_request(request, *state, port);
    const bool keep_alive = response.keep_alive();
    boost::system::error_code error;
    if (request.method() == http::verb::head) {
      // The GET answer's status and headers, Content-Length included, without its body.
      http::response<http::empty_body> head(std::move(response.base()));
      std::tie(error, std::ignore) = co_await http::async_write(stream, head, token);
    } else {
      std::tie(error, std::ignore) = co_await http::async_write(stream, response, token);
    }
    if (error || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quibex::engine
