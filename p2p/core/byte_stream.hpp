#pragma once
// A bidirectional byte stream as protocols see it: a TCP socket, a secured channel or one
// multiplexed substream. Failures are thrown as IoException.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace quibex::p2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `buffer`; 0 means the remote closed its sending side.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte of `data`.
  virtual boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data) = 0;
  // Closes the sending side after flushing; the stream stays readable.
  virtual boost::asio::awaitable<void> close_write() = 0;
  // Abandons the stream in both directions at once.
  virtual void reset() = 0;
};

// Reads exactly buffer.size() bytes, or throws IoException with UnexpectedEof.
boost::asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

}  // namespace quibex::p2p
