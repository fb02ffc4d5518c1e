#pragma once
// The listen addresses that peers reported, for dials that name them later. Bounded: when a
// new peer would exceed the capacity, the peer updated longest ago is forgotten.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

namespace quibex::p2p::identify {

class PeerAddressCache {
 public:
  explicit PeerAddressCache(std::size_t capacity) : capacity_(capacity) {}

  // Replaces what is known of the peer and makes it the most recently updated.
  void put(const PeerId& peer, std::vector<Multiaddr> addresses);
  // The peer's addresses; empty when unknown. Looking does not count as an update.
  std::vector<Multiaddr> get(const PeerId& peer) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<Multiaddr> addresses;
    std::list<PeerId>::iterator position;
  };

  std::size_t capacity_;
  std::list<PeerId> order_;  // most recently updated first
  std::unordered_map<PeerId, Entry> entries_;
};

}  // namespace quibex::p2p::identify
