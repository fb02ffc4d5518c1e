/*
 * The map holds the messages and the windows hold ids with topics, so dropping the oldest window
 * tells which map entries to erase.
 */
#include "p2p/protocols/gossipsub/message_cache.hpp"

#include <algorithm>

namespace quibex::p2p::gossipsub {

// At least one window exists even for a history of 0, as put and shift need one; a history of 3
// with a gossip of 5 announces 3.
MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip)
    : history_gossip_(std::min(history_gossip, std::max<std::size_t>(history_length, 1))),
      windows_(std::max<std::size_t>(history_length, 1)) {}

bool MessageCache::put(const MessageId& id, RawMessage message) {
  // Copied first, because the message is moved into the map before its window entry is made.
  auto topic = message.topic;
  if (!messages_.emplace(id, std::move(message)).second) return false;
  windows_.front().push_back(Entry{id, std::move(topic)});
  return true;
}

const RawMessage* MessageCache::get(const MessageId& id) const {
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}

std::vector<MessageId> MessageCache::gossip_ids(const std::string& topic) const {
  std::vector<MessageId> ids;
  for (std::size_t i = 0; i < history_gossip_ && i < windows_.size(); ++i) {
    for (const auto& entry : windows_[i]) {
      if (entry.topic == topic) ids.push_back(entry.id);
    }
  }
  return ids;
}

void MessageCache::shift() {
  for (const auto& entry : windows_.back()) messages_.erase(entry.id);
  windows_.pop_back();
  windows_.emplace_front();
}

}  // namespace quibex::p2p::gossipsub
