#pragma once
// The two halves of one DCUtR exchange over a substream of a relayed connection. The
// initiator (the side that accepted the relayed connection) sends CONNECT, times the answer,
// sends SYNC and waits half the round trip; the other side answers CONNECT and waits for SYNC.
// Each then dials the other at once, so that their dials cross in the network.

#include "p2p/core/byte_stream.hpp"
#include "p2p/core/multiaddr.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <vector>

namespace quibex::p2p::dcutr {

struct Punch {
  std::vector<Multiaddr> remote_addresses;  // to dial, relayed ones left out
  std::chrono::steady_clock::duration rtt{};  // measured by the initiator; zero for the other side
};

// Both throw IoException: the stream's failures, InvalidData for an unexpected or malformed
// message or a CONNECT without a direct address. They neither close nor reset the stream.
boost::asio::awaitable<Punch> initiate(ByteStream& stream, std::vector<Multiaddr> ours);
boost::asio::awaitable<Punch> respond(ByteStream& stream, std::vector<Multiaddr> ours);

}  // namespace quibex::p2p::dcutr
