/*
 * Decides whether an address may be dialled when only relayed ones are wanted.
 */
#include "p2p/swarm/dial_policy.hpp"

#include <algorithm>

namespace quibex::p2p {

Multiaddr location_of(const Multiaddr& address) {
  if (address.empty() || address.components().back().protocol() != Protocol::P2p) return address;
  return Multiaddr(std::vector<Component>(address.begin(), address.end() - 1));
}

bool DialPolicy::allows(const std::optional<PeerId>& peer, const Multiaddr& address) const {
  if (!relayed_only || address.is_relayed()) return true;
  // A peer named in the address wins over the one the dial names. With neither, no exception can
  // match, so a direct address is refused.
  const auto target = address.peer_id() ? address.peer_id() : peer;
  if (!target) return false;
  const auto place = location_of(address);
  return std::any_of(direct_exceptions.begin(), direct_exceptions.end(), [&](const auto& exception) {
    // Both sides drop a trailing /p2p/ part, so an exception matches with or without it.
    return exception.first == *target && location_of(exception.second) == place;
  });
}

}  // namespace quibex::p2p
