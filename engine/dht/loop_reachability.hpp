#pragma once
// How the network loop keeps the node reachable and findable: relayed listeners and
// rendezvous registrations at the seeds, discovery of other nodes at every tick and the dials
// that follow it, and the log lines of the relay, hole-punch and AutoNAT members.

#include "engine/dht/engine_behaviour.hpp"
#include "engine/dht/loop_state.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <chrono>
#include <cstdint>

namespace quibex::engine {

// Discovery at every seed, and the registrations whose renewal is due.
void tick_reachability(LoopState& state);

// A connection to `peer` was established; for a seed: listen through it and register there.
void on_seed_connected(LoopState& state, const p2p::PeerId& peer);

// An address at which this node is reachable was confirmed: registrations refused for want
// of one are tried again.
void on_external_address_confirmed(LoopState& state);

void on_rendezvous(LoopState& state, RendezvousBehaviour::Event event);
void on_relay_client(LoopState& state, const RelayClientBehaviour::Event& event);
void on_dcutr(const DcutrBehaviour::Event& event);
void on_autonat(const AutonatBehaviour::Event& event);

// How long after a registration was granted for `ttl_seconds` it is renewed: half of it. The
// ttl comes from the rendezvous point and is first cut to the protocol's longest, 72 hours, so
// that no answer can overflow the clock or put the renewal in the past.
std::chrono::steady_clock::duration registration_renewal_delay(std::uint64_t ttl_seconds);

// The pause before the next try of a registration that failed `failures` times in a row.
milliseconds registration_retry_delay(unsigned failures, const Timings& timings);

// The address a discovered peer is dialled at: the registered address, ending in the peer's
// /p2p/ component.
p2p::Multiaddr direct_dial_address(const p2p::Multiaddr& registered, const p2p::PeerId& peer);

}  // namespace quibex::engine
