/*
 * Keeps a map of peers and a list ordered by update, each map entry pointing at its list node.
 */
#include "p2p/protocols/identify/peer_address_cache.hpp"

#include <utility>

namespace quibex::p2p::identify {

void PeerAddressCache::put(const PeerId& peer, std::vector<Multiaddr> addresses) {
  // With capacity 0 the eviction below would read the back of an empty list.
  if (capacity_ == 0) return;
  if (auto it = entries_.find(peer); it != entries_.end()) {
    it->second.addresses = std::move(addresses);
    order_.splice(order_.begin(), order_, it->second.position);
    return;
  }
  if (entries_.size() == capacity_) {
    // The key refers into the list node, so the map goes first.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(peer);
  entries_.emplace(peer, Entry{std::move(addresses), order_.begin()});
}

std::vector<Multiaddr> PeerAddressCache::get(const PeerId& peer) const {
  auto it = entries_.find(peer);
  if (it == entries_.end()) return {};
  return it->second.addresses;
}

}  // namespace quibex::p2p::identify
