#pragma once
// Identify messages on the wire: a protobuf Identify behind its uvarint length. An answer may
// come as several messages (a long one split in two), so a reader takes messages until the
// remote closes and merges them.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/protocols/identify/identify_info.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p::identify {

// The largest message body taken from a peer.
inline constexpr std::size_t kMaxMessageSize = 8 * 1024;
// The most messages taken in one exchange.
inline constexpr std::size_t kMaxMessages = 8;

// The protobuf body, without its length. An absent observed address is left out.
std::vector<std::uint8_t> encode_message(const Info& info);
// Addresses that do not decode are skipped (an undecodable observed address counts as absent).
Result<InfoUpdate, std::string> decode_message(std::span<const std::uint8_t> body);

// The length-prefixed form of one message.
std::vector<std::uint8_t> frame_message(const Info& info);
// Reads messages until the remote closes its side and merges them. Throws IoException:
// InvalidData for a message over kMaxMessageSize, a malformed one or too many of them,
// UnexpectedEof when the stream ends inside a message or before the first.
boost::asio::awaitable<InfoUpdate> read_info(ByteStream& stream);

}  // namespace quibex::p2p::identify
