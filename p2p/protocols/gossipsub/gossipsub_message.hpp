#pragma once
// Published messages: signing our own, checking other peers' (strict mode: a message must
// carry a source, a sequence number and a valid signature by that source's key), and the
// message id that de-duplicates them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace quibex::p2p::gossipsub {

// A message as it travels: the protobuf Message fields.
struct RawMessage {
  std::optional<std::vector<std::uint8_t>> from;
  std::vector<std::uint8_t> data;
  std::optional<std::vector<std::uint8_t>> seqno;
  std::string topic;
  std::optional<std::vector<std::uint8_t>> signature;
  std::optional<std::vector<std::uint8_t>> key;

  bool operator==(const RawMessage&) const = default;
};

// A message that passed validation, as the owner of the behaviour sees it.
struct GossipMessage {
  std::optional<PeerId> source;  // the signer
  std::vector<std::uint8_t> data;
  std::optional<std::uint64_t> sequence_number;
  std::string topic;

  bool operator==(const GossipMessage&) const = default;
};

// The source's base58 text followed by the sequence number in decimal.
struct MessageId {
  std::vector<std::uint8_t> value;

  std::string to_string() const { return std::string(value.begin(), value.end()); }
  auto operator<=>(const MessageId&) const = default;
};

MessageId message_id(const GossipMessage& message);

// A signed message from this node. The key is left out when the peer id carries it.
RawMessage sign_message(const Keypair& key, std::uint64_t sequence_number, std::string topic,
                        std::vector<std::uint8_t> data);

// Strict validation; the error says why the message was refused.
Result<GossipMessage, std::string> validate_strict(const RawMessage& raw);

}  // namespace quibex::p2p::gossipsub

template <>
struct std::hash<quibex::p2p::gossipsub::MessageId> {
  std::size_t operator()(const quibex::p2p::gossipsub::MessageId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.value.data()), id.value.size()));
  }
};
