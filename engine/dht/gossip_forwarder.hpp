#pragma once
// Hands received gossip to the engine without ever holding up the network loop: what the
// gossip channel has no room for waits in a small queue of its own, in arrival order, and
// moves on as soon as the engine has taken some.

#include "common/async/channel.hpp"
#include "engine/dht/pubsub_message.hpp"

#include <cstddef>
#include <deque>
#include <functional>

namespace quibex::engine {

class GossipForwarder {
 public:
  // Messages held back beyond this many, or beyond this many bytes of topics and payloads, are
  // dropped (newest first), with a warn line. The bytes are what go-libp2p's Yamux lets one
  // stream buffer (16 MiB): eight of the largest gossip messages.
  static constexpr std::size_t kHeldLimit = 256;
  static constexpr std::size_t kHeldBytesLimit = 16 * 1024 * 1024;

  // `room` is called, from the engine's thread, when the engine takes a message while some are
  // held back; the loop it wakes then calls flush().
  explicit GossipForwarder(async::Sender<PubsubMessage> sender, std::function<void()> room = {})
      : sender_(std::move(sender)), room_(std::move(room)) {}

  // Never waits. A message for an engine that is gone is dropped silently.
  void forward(PubsubMessage message);
  // Moves held messages into the channel while it has room.
  void flush();
  std::size_t held() const { return held_.size(); }
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  void drop_held();

  async::Sender<PubsubMessage> sender_;
  std::function<void()> room_;
  std::deque<PubsubMessage> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace quibex::engine
