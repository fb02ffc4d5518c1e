#pragma once
// Messages framed by an unsigned-varint length, as libp2p's protobuf protocols send them.

#include "p2p/core/byte_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quibex::p2p {

std::vector<std::uint8_t> frame_length_prefixed(std::span<const std::uint8_t> body);

// The next message, or nullopt when the stream ends before its first byte. Failures are
// IoExceptions: a length that is no valid varint ("invalid <what> length") and one over
// `max_size` ("<what> too large: N > max", refused before any of the body is read) are
// InvalidData; a stream that ends inside the message is UnexpectedEof.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_length_prefixed(ByteStream& stream,
                                                                                      std::size_t max_size,
                                                                                      std::string_view what);

}  // namespace quibex::p2p
