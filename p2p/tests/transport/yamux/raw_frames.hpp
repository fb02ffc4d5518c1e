#pragma once
// Test helpers that speak Yamux frame by frame, to play a remote peer exactly.

#include "p2p/core/byte_stream.hpp"
#include "p2p/transport/yamux/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <vector>

namespace quibex::p2p::yamux::test {

struct RawFrame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
};

// The next frame, or nullopt when the stream ends cleanly between frames.
inline boost::asio::awaitable<std::optional<RawFrame>> read_frame(ByteStream& stream) {
  std::array<std::uint8_t, kHeaderSize> raw{};
  const std::size_t first = co_await stream.read_some(raw);
  if (first == 0) co_return std::nullopt;
  co_await read_exact(stream, std::span<std::uint8_t>(raw).subspan(first));
  auto header = decode_header(raw);
  if (!header) throw std::runtime_error("peer sent an undecodable header");
  RawFrame frame{*header, {}};
  if (header->type == FrameType::Data) {
    frame.payload.resize(header->length);
    co_await read_exact(stream, frame.payload);
  }
  co_return frame;
}

inline std::vector<std::uint8_t> frame_bytes(const FrameHeader& header, std::span<const std::uint8_t> payload = {}) {
  // Built from one range: GCC 12 warns falsely about appending a span to a vector at -O2.
  std::vector<std::uint8_t> out(payload.begin(), payload.end());
  const auto head = encode_header(header);
  out.insert(out.begin(), head.begin(), head.end());
  return out;
}

inline boost::asio::awaitable<void> send_frame(ByteStream& stream, const FrameHeader& header,
                                               std::span<const std::uint8_t> payload = {}) {
  co_await stream.write_all(frame_bytes(header, payload));
}

}  // namespace quibex::p2p::yamux::test
