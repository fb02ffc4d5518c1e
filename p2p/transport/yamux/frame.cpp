/*
 * Converts frame headers to and from their wire bytes with shifts, so the host's byte order does
 * not matter. Encoder and decoder use the same fixed offsets (0, 1, 2, 4 and 8) and must change
 * together.
 */
#include "p2p/transport/yamux/frame.hpp"

namespace quibex::p2p::yamux {
namespace {

void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* out, std::uint32_t v) {
  // Shifts by 24, 16, 8 and 0: 262144 (0x00040000) is written as 00 04 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t get32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

}  // namespace

void encode_header(const FrameHeader& header, std::span<std::uint8_t, kHeaderSize> out) {
  out[0] = kVersion;
  out[1] = static_cast<std::uint8_t>(header.type);
  put16(&out[2], header.flags);
  put32(&out[4], header.stream_id);
  put32(&out[8], header.length);
}

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header) {
  std::array<std::uint8_t, kHeaderSize> out{};
  encode_header(header, out);
  return out;
}

std::optional<FrameHeader> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  // Checked before the cast below, so a type byte of 4 or more never becomes a FrameType; flags
  // and length pass through unchecked.
  if (bytes[0] != kVersion || bytes[1] > static_cast<std::uint8_t>(FrameType::GoAway)) return std::nullopt;
  FrameHeader header;
  header.type = static_cast<FrameType>(bytes[1]);
  header.flags = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  header.stream_id = get32(&bytes[4]);
  header.length = get32(&bytes[8]);
  return header;
}

}  // namespace quibex::p2p::yamux
