#include "engine/dht/gossip_forwarder.hpp"

#include "common/log.hpp"
#include "engine/log_targets.hpp"

namespace quibex::engine {

namespace {

std::size_t held_size(const PubsubMessage& message) { return message.topic.size() + message.data.size(); }

}  // namespace

void GossipForwarder::forward(PubsubMessage message) {
  if (!sender_.receiver_alive()) return;
  flush();
  if (held_.empty() && sender_.offer(message)) return;
  if (!sender_.receiver_alive()) return;
  const auto size = held_size(message);
  if (held_.size() >= kHeldLimit || held_bytes_ + size > kHeldBytesLimit) {
    log::get(log_target::kDht)
        ->warn("[dht] gossip channel full, dropping a message on {}", log::escape(message.topic, 128));
    return;
  }
  held_bytes_ += size;
  held_.push_back(std::move(message));
  // Room that appeared since the offer is used by the loop's next flush, which comes at once.
  if (room_) sender_.notify_when_room(room_);
}

void GossipForwarder::flush() {
  while (!held_.empty()) {
    if (!sender_.receiver_alive()) {
      drop_held();
      return;
    }
    if (sender_.offer(held_.front())) {
      held_bytes_ -= held_size(held_.front());
      held_.pop_front();
      continue;
    }
    // Full: hear of the engine's next read. Room that appeared meanwhile is used at once.
    if (!room_ || sender_.notify_when_room(room_)) return;
  }
}

void GossipForwarder::drop_held() {
  held_.clear();
  held_bytes_ = 0;
}

}  // namespace quibex::engine
