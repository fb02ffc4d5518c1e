#pragma once
// Reaching a peer through the seeds' relays.

#include "engine/dht/loop_state.hpp"

namespace quibex::engine {

// <seed address>/p2p-circuit/p2p/<peer>.
p2p::Multiaddr relay_dial_address(const p2p::Multiaddr& seed_address, const p2p::PeerId& peer);

// Dials the peer through the seeds in order until one dial starts; false when none did.
bool start_relay_dial(LoopState& state, const p2p::PeerId& peer);

}  // namespace quibex::engine
