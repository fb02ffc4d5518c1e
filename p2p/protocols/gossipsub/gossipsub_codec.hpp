#pragma once
// RPC frames on a gossip stream: one protobuf RPC behind its uvarint length.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/protocols/gossipsub/gossipsub_message.hpp"

namespace quibex::p2p::gossipsub {

struct Subscription {
  bool subscribe = true;
  std::string topic;
  bool operator==(const Subscription&) const = default;
};

struct IHave {
  std::string topic;
  std::vector<MessageId> ids;
  bool operator==(const IHave&) const = default;
};

struct Prune {
  std::string topic;
  std::optional<std::uint64_t> backoff_seconds;
  bool operator==(const Prune&) const = default;
};

struct Rpc {
  std::vector<Subscription> subscriptions;
  std::vector<RawMessage> messages;
  std::vector<IHave> ihave;
  std::vector<MessageId> iwant;
  std::vector<std::string> graft;
  std::vector<Prune> prune;

  bool empty() const {
    return subscriptions.empty() && messages.empty() && ihave.empty() && iwant.empty() && graft.empty() &&
           prune.empty();
  }
  bool operator==(const Rpc&) const = default;
};

std::vector<std::uint8_t> encode_rpc(const Rpc& rpc);
Result<Rpc, std::string> decode_rpc(std::span<const std::uint8_t> body);
// The length-prefixed form.
std::vector<std::uint8_t> frame_rpc(const Rpc& rpc);

// The next frame's body, or nothing when the stream ends cleanly between frames. Throws
// IoException: InvalidData for a frame over `max_size` or a bad length, UnexpectedEof inside
// a frame.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_frame(ByteStream& stream, std::size_t max_size);

}  // namespace quibex::p2p::gossipsub
