#pragma once
// DCUtR messages on the wire: a protobuf HolePunch behind its uvarint length, CONNECT with the
// addresses a side may be reached at, and SYNC.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/multiaddr.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p::dcutr {

inline constexpr const char* kProtocol = "/libp2p/dcutr";
// The largest message taken from a peer.
inline constexpr std::size_t kMaxMessageSize = 4 * 1024;

struct HolePunch {
  enum class Type { Connect, Sync };
  Type type = Type::Connect;
  std::vector<Multiaddr> addresses;  // ObsAddrs

  bool operator==(const HolePunch&) const = default;
};

// The protobuf body, without its length.
std::vector<std::uint8_t> encode_message(const HolePunch& message);
// Needs a known type; addresses that do not decode are skipped.
Result<HolePunch, std::string> decode_message(std::span<const std::uint8_t> body);

boost::asio::awaitable<void> write_message(ByteStream& stream, HolePunch message);
// Throws IoException: UnexpectedEof when the stream ends before or inside the message,
// InvalidData when it is too large, malformed, or not of the `expected` type.
boost::asio::awaitable<HolePunch> read_message(ByteStream& stream, HolePunch::Type expected);

}  // namespace quibex::p2p::dcutr
