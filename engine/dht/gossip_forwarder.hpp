#pragma once
// Hands received gossip to the engine without ever holding up the network loop: what the
// gossip channel has no room for waits in a small queue of its own, in arrival order, and
// moves on as soon as the engine has taken some.

#include "common/async/channel.hpp"
#include "engine/dht/pubsub_message.hpp"

#include <cstddef>
#include <deque>

namespace quibex::engine {

class GossipForwarder {
 public:
  // Messages held back beyond this are dropped (newest first), with a warn line.
  static constexpr std::size_t kHeldLimit = 256;

  explicit GossipForwarder(async::Sender<PubsubMessage> sender) : sender_(std::move(sender)) {}

  // Never waits. A message for an engine that is gone is dropped silently.
  void forward(PubsubMessage message);
  // Moves held messages into the channel while it has room.
  void flush();
  std::size_t held() const { return held_.size(); }

 private:
  async::Sender<PubsubMessage> sender_;
  std::deque<PubsubMessage> held_;
};

}  // namespace quibex::engine
