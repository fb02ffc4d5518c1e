#pragma once
// Which addresses a swarm may dial. The swarm applies it to every dial, whoever asks for it
// (its owner, a behaviour, a transport reaching a relay), so no path can get around it.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace quibex::p2p {

struct DialPolicy {
  // Only relayed addresses: a peer reached that way sees the relay's address, never this
  // node's own.
  bool relayed_only = false;
  // Peers dialled directly all the same, each only at the address listed with it.
  std::vector<std::pair<PeerId, Multiaddr>> direct_exceptions;

  // Whether `address` may be dialled by a dial that names `peer` (a /p2p/ part of the
  // address names it too).
  bool allows(const std::optional<PeerId>& peer, const Multiaddr& address) const;
};

// The address without a trailing /p2p/<peer>: the place it leads to, whoever answers there.
Multiaddr location_of(const Multiaddr& address);

}  // namespace quibex::p2p
