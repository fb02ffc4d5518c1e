/*
 * Groups reply senders by peer for later answering, and discards those whose receiver is gone
 * together with any peer entry left empty.
 */
#include "engine/dht/parked_replies.hpp"

#include <utility>

namespace quibex::engine {

void ParkedReplies::park(const p2p::PeerId& peer, Reply<void> reply) {
  prune();
  parked_[peer].push_back(std::move(reply));
}

std::vector<Reply<void>> ParkedReplies::take(const p2p::PeerId& peer) {
  // extract unlinks the whole entry, so a caller parked while these are being answered goes into a
  // fresh list.
  auto entry = parked_.extract(peer);
  if (entry.empty()) return {};
  return std::move(entry.mapped());
}

void ParkedReplies::prune() {
  for (auto it = parked_.begin(); it != parked_.end();) {
    std::erase_if(it->second, [](const Reply<void>& reply) { return !reply.receiver_alive(); });
    it = it->second.empty() ? parked_.erase(it) : std::next(it);
  }
}

std::size_t ParkedReplies::size() const {
  std::size_t total = 0;
  for (const auto& [peer, replies] : parked_) total += replies.size();
  return total;
}

}  // namespace quibex::engine
