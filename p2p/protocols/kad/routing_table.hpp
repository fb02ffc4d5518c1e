#pragma once
// The k-bucket routing table: peers sorted into 256 buckets by the highest bit of their
// distance from the local peer, at most k per bucket, each with the addresses known for it.
// A full bucket keeps the peers it has (the oldest, which have stayed reachable) and turns the
// newcomer away; a peer that stops answering is removed, which makes room again.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/kad_key.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace quibex::p2p::kad {

struct RoutingEntry {
  PeerId peer;
  KeySpacePoint point;
  std::vector<Multiaddr> addresses;
};

enum class RoutingUpdate {
  Added,          // a new peer
  AddressAdded,   // a known peer, an address it did not have
  Unchanged,      // known peer and address
  BucketFull,     // not taken
  LocalPeer,      // the local peer is never an entry
};

class RoutingTable {
 public:
  RoutingTable(const PeerId& local, std::size_t k);

  // Adds the peer, or the address to a known peer; an empty address only adds the peer.
  RoutingUpdate add(const PeerId& peer, const std::optional<Multiaddr>& address);
  bool remove(const PeerId& peer);
  bool contains(const PeerId& peer) const;
  // The addresses of an entry (empty for an unknown peer).
  std::vector<Multiaddr> addresses(const PeerId& peer) const;
  // Up to `count` entries, nearest to `target` first.
  std::vector<RoutingEntry> closest(const KeySpacePoint& target, std::size_t count) const;
  std::size_t size() const;
  // The bucket a peer belongs to, or nothing for the local peer.
  std::optional<std::size_t> bucket_of(const PeerId& peer) const;
  const std::vector<RoutingEntry>& bucket(std::size_t index) const { return buckets_.at(index); }

 private:
  RoutingEntry* find(const PeerId& peer);

  KeySpacePoint local_;
  std::size_t k_;
  std::array<std::vector<RoutingEntry>, 256> buckets_;
};

}  // namespace quibex::p2p::kad
