/*
 * Repeats short reads until the buffer is full; an empty buffer returns without reading, so it
 * cannot be mistaken for an end of stream.
 */
#include "p2p/core/byte_stream.hpp"

#include "p2p/core/io_error.hpp"

namespace quibex::p2p {

boost::asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t n = co_await stream.read_some(buffer.subspan(filled));
    if (n == 0) throw IoException(IoError::bare(IoErrorKind::UnexpectedEof));
    filled += n;
  }
}

}  // namespace quibex::p2p
