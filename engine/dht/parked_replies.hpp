#pragma once
// Callers parked under a peer until an event about that peer answers them. A caller that gave
// up has dropped its reply's receiver: its sender is pruned, so callers that wait on peers
// which never answer cannot pile up.

#include "engine/dht/dht_command.hpp"
#include "p2p/core/peer_id.hpp"

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace quibex::engine {

class ParkedReplies {
 public:
  // Prunes first, so the parked senders stay about as many as the callers still waiting.
  void park(const p2p::PeerId& peer, Reply<void> reply);
  // The peer's senders, in the order they were parked; none are left under it.
  std::vector<Reply<void>> take(const p2p::PeerId& peer);
  // Drops every sender whose caller gave up.
  void prune();
  // Parked senders under all peers.
  std::size_t size() const;

 private:
  std::unordered_map<p2p::PeerId, std::vector<Reply<void>>> parked_;
};

}  // namespace quibex::engine
