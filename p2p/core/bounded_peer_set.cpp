/*
 * Pairs a list in order of insertion with a map of places in it; inserting a peer already held
 * does not renew its age.
 */
#include "p2p/core/bounded_peer_set.hpp"

namespace quibex::p2p {

bool BoundedPeerSet::insert(const PeerId& peer) {
  if (positions_.contains(peer)) return false;
  if (capacity_ == 0) return true;
  if (positions_.size() == capacity_) {
    // The map entry goes first, as its key lives in the list node.
    positions_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(peer);
  positions_.emplace(peer, std::prev(order_.end()));
  return true;
}

}  // namespace quibex::p2p
