#pragma once
// How a connection came about: which side dialled, and the addresses at both ends.

#include "p2p/core/multiaddr.hpp"

namespace quibex::p2p {

enum class Endpoint { Dialer, Listener };

struct ConnectedPoint {
  Endpoint role = Endpoint::Dialer;
  // The dialled address (dialer), or the address the remote connected from (listener).
  Multiaddr remote_address;
  // The listener's own address the remote reached; empty for a dialer.
  Multiaddr local_address;

  bool is_dialer() const { return role == Endpoint::Dialer; }
  bool operator==(const ConnectedPoint&) const = default;
};

}  // namespace quibex::p2p
