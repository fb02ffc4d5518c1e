/*
 * Keeps peers in a list ordered by last update and in a map that holds each peer's addresses and
 * its place in that list. Both add and replace go through touch, which moves or creates the entry
 * and evicts the last peer when full, so list and map hold the same peers.
 */
#include "p2p/core/address_book.hpp"

#include <algorithm>
#include <utility>

namespace quibex::p2p {

AddressBook::Entry* AddressBook::touch(const PeerId& peer) {
  if (limits_.peers == 0 || limits_.addresses_per_peer == 0) return nullptr;
  if (auto it = entries_.find(peer); it != entries_.end()) {
    // Splicing moves the node itself, so the stored iterator stays valid.
    order_.splice(order_.begin(), order_, it->second.position);
    return &it->second;
  }
  if (entries_.size() == limits_.peers) {
    // The map entry goes first, because its key is read from the list node removed next.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(peer);
  return &entries_.emplace(peer, Entry{{}, order_.begin()}).first->second;
}

void AddressBook::add(const PeerId& peer, std::span<const Multiaddr> addresses) {
  if (addresses.empty()) return;
  auto* entry = touch(peer);
  if (entry == nullptr) return;
  auto& known = entry->addresses;
  for (const auto& address : addresses) {
    std::erase(known, address);
    known.push_back(address);
  }
  // Trims from the front: with a limit of 3, A B C plus A and D becomes B C A D, then C A D.
  if (known.size() > limits_.addresses_per_peer) {
    known.erase(known.begin(), known.end() - static_cast<std::ptrdiff_t>(limits_.addresses_per_peer));
  }
}

// Unlike add, an empty span is not ignored: the peer stays known, with no addresses.
void AddressBook::replace(const PeerId& peer, std::span<const Multiaddr> addresses) {
  auto* entry = touch(peer);
  if (entry == nullptr) return;
  const auto kept = std::min(addresses.size(), limits_.addresses_per_peer);
  entry->addresses.assign(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(kept));
}

std::vector<Multiaddr> AddressBook::addresses(const PeerId& peer) const {
  auto it = entries_.find(peer);
  if (it == entries_.end()) return {};
  return it->second.addresses;
}

}  // namespace quibex::p2p
