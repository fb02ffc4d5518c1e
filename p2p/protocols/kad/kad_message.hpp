#pragma once
// Kademlia messages on the wire: a protobuf Message behind its uvarint length, one request and
// one response per stream.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/protocols/kad/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p::kad {

enum class MessageType { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };

enum class ConnectionType { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

struct KadPeer {
  PeerId id;
  std::vector<Multiaddr> addresses;
  ConnectionType connection = ConnectionType::NotConnected;

  bool operator==(const KadPeer&) const = default;
};

struct Message {
  MessageType type = MessageType::Ping;
  Key key;
  std::optional<Record> record;  // key and value only travel
  std::vector<KadPeer> closer_peers;
  std::vector<KadPeer> provider_peers;
};

// The protobuf body, without its length.
std::vector<std::uint8_t> encode_message(const Message& message);
// A message without a type is a PUT_VALUE; an unknown type is refused. Peers whose id does not
// decode are left out, and so are addresses that do not decode.
Result<Message, std::string> decode_message(std::span<const std::uint8_t> body);

// Writes the length-prefixed message.
boost::asio::awaitable<void> write_message(ByteStream& stream, const Message& message);
// Reads one length-prefixed message. Throws IoException: InvalidData for one over `max_size`
// or malformed, UnexpectedEof when the stream ends first.
boost::asio::awaitable<Message> read_message(ByteStream& stream, std::size_t max_size);

}  // namespace quibex::p2p::kad
