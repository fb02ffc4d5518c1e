#pragma once
// Noise messages on the wire: each one behind its length as a 2-byte big-endian number.

#include "p2p/core/byte_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quibex::p2p::noise {

inline constexpr std::size_t kFrameHeaderSize = 2;
inline constexpr std::size_t kMaxFrameSize = 65535;

inline void put_frame_header(std::uint8_t* out, std::size_t length) {
  out[0] = static_cast<std::uint8_t>(length >> 8);
  out[1] = static_cast<std::uint8_t>(length);
}

inline std::size_t frame_length(const std::uint8_t* header) {
  return (static_cast<std::size_t>(header[0]) << 8) | header[1];
}

// One whole message; throws IoException (UnexpectedEof) when the stream ends first.
boost::asio::awaitable<std::vector<std::uint8_t>> read_frame(ByteStream& stream);
// Writes `message` (at most kMaxFrameSize bytes) behind its length.
boost::asio::awaitable<void> write_frame(ByteStream& stream, std::span<const std::uint8_t> message);

}  // namespace quibex::p2p::noise
