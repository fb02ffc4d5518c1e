/*
 * Builds a circuit address through each seed's relay in turn and asks the swarm to dial it. The
 * first dial that starts ends the search, so a connection that fails later is not tried through
 * the next seed here.
 */
#include "engine/dht/relay_dial.hpp"

#include "common/log.hpp"
#include "engine/log_targets.hpp"
#include "p2p/protocols/relay/circuit_address.hpp"

namespace quibex::engine {

p2p::Multiaddr relay_dial_address(const p2p::Multiaddr& seed_address, const p2p::PeerId& peer) {
  return p2p::relay::circuit_of(seed_address).with(p2p::Component::p2p(peer));
}

bool start_relay_dial(LoopState& state, const p2p::PeerId& peer) {
  auto logger = log::get(log_target::kDht);
  for (const auto& [seed, seed_address] : state.seed_peers) {
    auto started = state.swarm->dial(p2p::DialOpts::to_address(relay_dial_address(seed_address, peer)));
    if (started) {
      logger->info("[dht] dialing {} via relay {}", peer.to_string(), seed.to_string());
      return true;
    }
    logger->debug("[dht] relay dial to {} via {} failed: {}", peer.to_string(), seed.to_string(),
                  started.error().display());
  }
  // Reached when no seed's dial started, and also when seed_peers is empty.
  return false;
}

}  // namespace quibex::engine
