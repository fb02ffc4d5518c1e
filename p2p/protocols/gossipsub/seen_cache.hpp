#pragma once
// Ids of messages already seen, each kept for a fixed time so that a message that comes round
// again is dropped, and the set stays bounded by the rate of new messages.

#include <chrono>
#include <deque>
#include <unordered_set>
#include <utility>

#include "p2p/protocols/gossipsub/gossipsub_message.hpp"

namespace quibex::p2p::gossipsub {

class SeenCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SeenCache(Clock::duration ttl) : ttl_(ttl) {}

  // False when the id was seen within the time to live.
  bool insert(const MessageId& id, Clock::time_point now = Clock::now());
  bool contains(const MessageId& id) const { return ids_.count(id) != 0; }
  // Forgets the ids older than the time to live.
  void expire(Clock::time_point now = Clock::now());
  std::size_t size() const { return ids_.size(); }

 private:
  Clock::duration ttl_;
  std::unordered_set<MessageId> ids_;
  std::deque<std::pair<Clock::time_point, MessageId>> order_;  // oldest first
};

}  // namespace quibex::p2p::gossipsub
