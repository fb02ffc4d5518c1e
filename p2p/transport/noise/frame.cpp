/*
 * Reads and writes single messages behind their length, each in a buffer of its own.
 */
#include "p2p/transport/noise/frame.hpp"

#include "p2p/core/io_error.hpp"

#include <algorithm>
#include <array>

namespace quibex::p2p::noise {

boost::asio::awaitable<std::vector<std::uint8_t>> read_frame(ByteStream& stream) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  co_await read_exact(stream, header);
  // Two header bytes cannot express more than 65535, which bounds this allocation.
  std::vector<std::uint8_t> message(frame_length(header.data()));
  co_await read_exact(stream, message);
  co_return message;
}

boost::asio::awaitable<void> write_frame(ByteStream& stream, std::span<const std::uint8_t> message) {
  // The header would silently drop the higher bits: a length of 65536 would go out as 0.
  if (message.size() > kMaxFrameSize) {
    throw IoException(IoError::custom(IoErrorKind::InvalidInput, "noise message longer than 65535 bytes"));
  }
  // Header and message share one buffer so that they go down in a single write.
  std::vector<std::uint8_t> framed(kFrameHeaderSize + message.size());
  put_frame_header(framed.data(), message.size());
  std::copy(message.begin(), message.end(), framed.begin() + kFrameHeaderSize);
  co_await stream.write_all(framed);
}

}  // namespace quibex::p2p::noise
