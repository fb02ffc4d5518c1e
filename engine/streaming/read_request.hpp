#pragma once
// Reading one request of a streaming connection.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quibex::engine {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Fills `parser` with the next request; false when the connection must end (closed, broken, not
// HTTP, or the stream's time limit passed). Bytes already arrived are read at once, on this
// thread; only a request still on its way is waited for.
boost::asio::awaitable<bool> read_request(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                          RequestParser& parser);

}  // namespace quibex::engine
