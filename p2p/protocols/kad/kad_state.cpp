/*
 * Operations on the state that the Kademlia coroutines share: feeding the routing table,
 * remembering addresses heard from others, and building the peer lists sent in answers. Table
 * changes are queued as events through `report`, which needs `context` to be set. The const
 * queries that use `context` do without it when it is null.
 */
#include "p2p/protocols/kad/kad_state.hpp"

#include <algorithm>

namespace quibex::p2p::kad::detail {

namespace {

void add_unique(std::vector<Multiaddr>& list, const Multiaddr& address) {
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

}  // namespace

void State::add_to_table(const PeerId& peer, const std::optional<Multiaddr>& address) {
  // Taken before `add`, since afterwards the table is no longer empty.
  const bool was_empty = table->size() == 0;
  const auto update = table->add(peer, address);
  if (update != RoutingUpdate::Added && update != RoutingUpdate::AddressAdded) return;
  report(Event(RoutingUpdated{peer, update == RoutingUpdate::Added, table->addresses(peer)}));
  if (update == RoutingUpdate::Added && was_empty && !bootstrapped_once && config.periodic_bootstrap_interval &&
      start_bootstrap) {
    // Set before the call, so a nested `add_to_table` cannot start a second bootstrap.
    bootstrapped_once = true;
    start_bootstrap(*this);
  }
}

void State::learn(const KadPeer& peer) {
  // Peers in the table keep their addresses there, so hearsay about them is not stored.
  if (peer.addresses.empty() || peer.id == *local || table->contains(peer.id)) return;
  learned.add(peer.id, peer.addresses);
}

std::vector<Multiaddr> State::known_addresses(const PeerId& peer) const {
  auto out = table->addresses(peer);
  for (const auto& address : learned.addresses(peer)) add_unique(out, address);
  return out;
}

std::vector<Multiaddr> State::own_addresses() const {
  if (!external_addresses.empty() || context == nullptr) return external_addresses;
  return context->listen_addresses();
}

std::vector<KadPeer> State::closer_peers(const Key& key, const std::optional<PeerId>& exclude) const {
  std::vector<KadPeer> out;
  // One more than k, in case the excluded peer is among them.
  for (auto& entry : table->closest(KeySpacePoint::of(key), config.replication_factor + 1)) {
    if ((exclude && entry.peer == *exclude) || entry.addresses.empty()) continue;
    // With k = 20, 21 entries are fetched: if the excluded peer is among them 20 remain, otherwise
    // this check drops the 21st.
    if (out.size() == config.replication_factor) break;
    const bool connected = context != nullptr && !context->connections_to(entry.peer).empty();
    out.push_back(KadPeer{entry.peer, std::move(entry.addresses),
                          connected ? ConnectionType::Connected : ConnectionType::NotConnected});
  }
  return out;
}

}  // namespace quibex::p2p::kad::detail
