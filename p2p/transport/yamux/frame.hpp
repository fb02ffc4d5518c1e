#pragma once
// The 12-byte Yamux frame header: version, type, flags, stream id and length, all big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quibex::p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;
// Every stream starts with this receive window on both sides.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace flag

// The length field of a GoAway frame.
enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct FrameHeader {
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  // Data: payload size; WindowUpdate: window delta; Ping: opaque value; GoAway: code.
  std::uint32_t length = 0;

  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  bool operator==(const FrameHeader&) const = default;
};

void encode_header(const FrameHeader& header, std::span<std::uint8_t, kHeaderSize> out);
std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header);

// nullopt for a version other than 0 or an unknown type.
std::optional<FrameHeader> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

}  // namespace quibex::p2p::yamux
