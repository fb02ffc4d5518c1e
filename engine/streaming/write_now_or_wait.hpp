#pragma once
// Writing to a streaming connection without a turn through the scheduler when the socket has
// room.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace quibex::engine {

// Writes all of `buffers`: what the socket takes at once goes out now, on this thread; only what
// it cannot take yet is waited for. An asynchronous write that could end at once still hands
// its end to the scheduler, and with it the rest of the answer to whichever thread takes it
// up: tens of microseconds a piece, which capped a stream from the store well below what a
// plain file server sends.
template <class ConstBufferSequence>
boost::asio::awaitable<boost::system::error_code> write_now_or_wait(boost::asio::ip::tcp::socket& socket,
                                                                    const ConstBufferSequence& buffers) {
  boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  while (!error && boost::asio::buffer_size(rest) > 0) rest.consume(socket.write_some(rest, error));
  if (error && error != boost::asio::error::would_block) co_return error;
  if (boost::asio::buffer_size(rest) == 0) co_return boost::system::error_code();
  const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [waited, written] = co_await boost::asio::async_write(socket, rest, token);
  co_return waited;
}

}  // namespace quibex::engine
