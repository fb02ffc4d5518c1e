#pragma once
// What the gossip layer reports to the owner of the swarm.

#include <string>
#include <variant>

#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/gossipsub/gossipsub_message.hpp"

namespace quibex::p2p::gossipsub {

// A valid message of a subscribed topic, seen for the first time.
struct Message {
  PeerId propagation_source;  // the peer that handed it to us
  MessageId message_id;
  GossipMessage message;
};

struct Subscribed {
  PeerId peer;
  std::string topic;
};

struct Unsubscribed {
  PeerId peer;
  std::string topic;
};

// The peer speaks no version of the protocol.
struct GossipsubNotSupported {
  PeerId peer;
};

using Event = std::variant<Message, Subscribed, Unsubscribed, GossipsubNotSupported>;

}  // namespace quibex::p2p::gossipsub
