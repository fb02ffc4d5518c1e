#pragma once
// Relayed addresses: "<relay's address>/p2p/<relay>/p2p-circuit" is where a node listens
// through a relay, and the same followed by "/p2p/<peer>" is how another node dials it there.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <optional>

namespace quibex::p2p::relay {

struct CircuitListenAddress {
  Multiaddr relay_address;  // up to and with /p2p/<relay>
  PeerId relay;
};

struct CircuitDialAddress {
  Multiaddr relay_address;  // up to and with /p2p/<relay>
  PeerId relay;
  PeerId destination;
};

// "<relay address>/p2p/<R>/p2p-circuit"; nothing for any other shape.
std::optional<CircuitListenAddress> parse_listen_address(const Multiaddr& address);
// "<relay address>/p2p/<R>/p2p-circuit/p2p/<D>"; nothing for any other shape.
std::optional<CircuitDialAddress> parse_dial_address(const Multiaddr& address);

// The relay's address followed by /p2p-circuit.
Multiaddr circuit_of(const Multiaddr& relay_address);

}  // namespace quibex::p2p::relay
