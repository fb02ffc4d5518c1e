#pragma once
// A set of peers that holds at most a given number: adding one more forgets the peer added
// longest ago, which may then be added again as new.

#include "p2p/core/peer_id.hpp"

#include <cstddef>
#include <list>
#include <unordered_map>

namespace quibex::p2p {

class BoundedPeerSet {
 public:
  explicit BoundedPeerSet(std::size_t capacity) : capacity_(capacity) {}

  // True when the peer was not in the set (and now is, unless the capacity is zero).
  bool insert(const PeerId& peer);
  bool contains(const PeerId& peer) const { return positions_.contains(peer); }
  std::size_t count(const PeerId& peer) const { return positions_.count(peer); }
  std::size_t size() const { return positions_.size(); }

  // Oldest first.
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }

 private:
  std::size_t capacity_;
  std::list<PeerId> order_;
  std::unordered_map<PeerId, std::list<PeerId>::iterator> positions_;
};

}  // namespace quibex::p2p
