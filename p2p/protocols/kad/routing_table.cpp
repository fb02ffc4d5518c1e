/*
 * Sorts peers into buckets by their distance from the local key and finds those nearest to a
 * target. `bucket_of` picks the bucket for `find`, `add` and `remove`, so a peer is looked for in
 * one bucket only. `closest` reads across all buckets, because the target is usually not the local
 * key.
 */
#include "p2p/protocols/kad/routing_table.hpp"

#include <algorithm>

namespace quibex::p2p::kad {

RoutingTable::RoutingTable(const PeerId& local, std::size_t k) : local_(KeySpacePoint::of(local)), k_(k) {}

std::optional<std::size_t> RoutingTable::bucket_of(const PeerId& peer) const {
  return local_.distance(KeySpacePoint::of(peer)).bucket_index();
}

// Returns a pointer into the bucket's vector, valid only until that bucket changes. The const
// callers cast to reach it and only read through it.
RoutingEntry* RoutingTable::find(const PeerId& peer) {
  const auto index = bucket_of(peer);
  if (!index) return nullptr;
  auto& bucket = buckets_[*index];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const auto& e) { return e.peer == peer; });
  return it == bucket.end() ? nullptr : &*it;
}

RoutingUpdate RoutingTable::add(const PeerId& peer, const std::optional<Multiaddr>& address) {
  const auto index = bucket_of(peer);
  // The local peer has no bucket, and the index must not be dereferenced without this check.
  if (!index) return RoutingUpdate::LocalPeer;
  // Known peers are handled before the size check, so a full bucket still accepts new addresses
  // for them.
  if (auto* entry = find(peer)) {
    if (!address || std::find(entry->addresses.begin(), entry->addresses.end(), *address) != entry->addresses.end()) {
      return RoutingUpdate::Unchanged;
    }
    entry->addresses.push_back(*address);
    return RoutingUpdate::AddressAdded;
  }
  auto& bucket = buckets_[*index];
  // With k = 20 the 21st peer of a bucket is turned away, even if other buckets are empty.
  if (bucket.size() >= k_) return RoutingUpdate::BucketFull;
  RoutingEntry entry{peer, KeySpacePoint::of(peer), {}};
  if (address) entry.addresses.push_back(*address);
  bucket.push_back(std::move(entry));
  return RoutingUpdate::Added;
}

bool RoutingTable::remove(const PeerId& peer) {
  const auto index = bucket_of(peer);
  if (!index) return false;
  return std::erase_if(buckets_[*index], [&](const auto& e) { return e.peer == peer; }) > 0;
}

bool RoutingTable::contains(const PeerId& peer) const { return const_cast<RoutingTable*>(this)->find(peer) != nullptr; }

std::vector<Multiaddr> RoutingTable::addresses(const PeerId& peer) const {
  const auto* entry = const_cast<RoutingTable*>(this)->find(peer);
  return entry ? entry->addresses : std::vector<Multiaddr>{};
}

std::vector<RoutingEntry> RoutingTable::closest(const KeySpacePoint& target, std::size_t count) const {
  std::vector<RoutingEntry> all;
  for (const auto& bucket : buckets_) all.insert(all.end(), bucket.begin(), bucket.end());
  const auto nearer = [&](const RoutingEntry& a, const RoutingEntry& b) {
    return target.distance(a.point) < target.distance(b.point);
  };
  if (all.size() > count) {
    // Only the first `count` places need to be in order: of 300 entries with `count` 21, the 21
    // nearest are sorted and the rest cut off.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(), nearer);
    all.resize(count);
  } else {
    std::sort(all.begin(), all.end(), nearer);
  }
  return all;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& bucket : buckets_) n += bucket.size();
  return n;
}

}  // namespace quibex::p2p::kad
