#pragma once
// The recent messages this node can hand out on IWANT, in one window per heartbeat: a message
// stays for `history_length` heartbeats, and the last `history_gossip` windows are announced
// in IHAVE.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/protocols/gossipsub/gossipsub_message.hpp"

namespace quibex::p2p::gossipsub {

class MessageCache {
 public:
  MessageCache(std::size_t history_length, std::size_t history_gossip);

  // False when the id is already cached.
  bool put(const MessageId& id, RawMessage message);
  const RawMessage* get(const MessageId& id) const;
  // The ids of `topic` in the windows announced by gossip, newest first.
  std::vector<MessageId> gossip_ids(const std::string& topic) const;
  // Opens a new window and forgets the oldest beyond the history length.
  void shift();
  std::size_t size() const { return messages_.size(); }

 private:
  struct Entry {
    MessageId id;
    std::string topic;
  };

  std::size_t history_gossip_;
  std::deque<std::vector<Entry>> windows_;  // newest first
  std::unordered_map<MessageId, RawMessage> messages_;
};

}  // namespace quibex::p2p::gossipsub
