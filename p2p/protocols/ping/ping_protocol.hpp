#pragma once
// Ping on one stream: the asking side writes 32 random bytes and waits for the same 32 back;
// the answering side echoes every 32 bytes it reads until the asker closes. Both throw
// IoException when the stream fails.

#include "p2p/core/byte_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace quibex::p2p::ping {

inline constexpr std::size_t kPayloadSize = 32;

// One round trip; its time. An echo that differs from the payload throws InvalidData.
boost::asio::awaitable<std::chrono::steady_clock::duration> send_ping(ByteStream& stream);
// Echoes payloads until the remote closes its side (between two payloads), then closes ours.
boost::asio::awaitable<void> serve_pings(ByteStream& stream);

}  // namespace quibex::p2p::ping
