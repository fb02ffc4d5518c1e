#include "engine/dht/gossip_forwarder.hpp"

#include "common/log.hpp"
#include "engine/log_targets.hpp"

namespace quibex::engine {

void GossipForwarder::forward(PubsubMessage message) {
  if (!sender_.receiver_alive()) return;
  flush();
  if (held_.empty() && sender_.offer(message)) return;
  if (!sender_.receiver_alive()) return;
  if (held_.size() >= kHeldLimit) {
    log::get(log_target::kDht)
        ->warn("[dht] gossip channel full, dropping a message on {}", log::escape(message.topic, 128));
    return;
  }
  held_.push_back(std::move(message));
}

void GossipForwarder::flush() {
  while (!held_.empty()) {
    if (!sender_.receiver_alive()) {
      held_.clear();
      return;
    }
    if (!sender_.offer(held_.front())) return;
    held_.pop_front();
  }
}

}  // namespace quibex::engine
