#pragma once
// The addresses known for peers, for dials that name them later. Bounded both ways, as
// rust-libp2p's peer store is: a peer keeps its most recently reported addresses (8 by
// default), and when a new peer would exceed the capacity (1,000 by default), the peer updated
// longest ago is forgotten.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <cstddef>
#include <list>
#include <span>
#include <unordered_map>
#include <vector>

namespace quibex::p2p {

class AddressBook {
 public:
  struct Limits {
    std::size_t peers = 1000;
    std::size_t addresses_per_peer = 8;
  };

  AddressBook() : AddressBook(Limits{}) {}
  explicit AddressBook(Limits limits) : limits_(limits) {}

  // Appends the addresses the peer does not have yet; one it has moves to the end, as the most
  // recent. Beyond the per-peer limit the oldest go. The peer becomes the most recently updated.
  void add(const PeerId& peer, std::span<const Multiaddr> addresses);
  void add(const PeerId& peer, const Multiaddr& address) { add(peer, std::span<const Multiaddr>(&address, 1)); }
  // Replaces what is known of the peer (its first addresses, up to the limit).
  void replace(const PeerId& peer, std::span<const Multiaddr> addresses);
  // The peer's addresses, oldest first; empty when unknown. Looking does not count as an update.
  std::vector<Multiaddr> addresses(const PeerId& peer) const;
  bool contains(const PeerId& peer) const { return entries_.contains(peer); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<Multiaddr> addresses;
    std::list<PeerId>::iterator position;
  };

  // The peer's entry, made the most recently updated; nullptr when nothing may be kept.
  Entry* touch(const PeerId& peer);

  Limits limits_;
  std::list<PeerId> order_;  // most recently updated first
  std::unordered_map<PeerId, Entry> entries_;
};

}  // namespace quibex::p2p
