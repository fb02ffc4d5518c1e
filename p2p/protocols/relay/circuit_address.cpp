/*
 * Splits relayed addresses into the relay's address, the relay's id and, for dialling, the
 * destination, and builds the listening form. Both parsers share one helper that checks everything
 * up to the circuit component; each then checks by index what follows it.
 */
#include "p2p/protocols/relay/circuit_address.hpp"

#include <algorithm>

namespace quibex::p2p::relay {

namespace {

bool is_circuit(const Component& component) { return component.protocol() == Protocol::P2pCircuit; }

// The relay part in front of the one /p2p-circuit component, when it ends with the relay's id.
std::optional<CircuitListenAddress> relay_part(const Multiaddr& address, std::size_t& circuit_at) {
  const auto& parts = address.components();
  // Exactly one is required, so a relay reached through another relay is refused and the search
  // below cannot come back empty.
  if (std::count_if(parts.begin(), parts.end(), is_circuit) != 1) return std::nullopt;
  circuit_at = static_cast<std::size_t>(std::find_if(parts.begin(), parts.end(), is_circuit) - parts.begin());
  // Testing for 0 first keeps the index below from wrapping around.
  if (circuit_at == 0 || parts[circuit_at - 1].protocol() != Protocol::P2p) return std::nullopt;
  Multiaddr relay_address(std::vector<Component>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(circuit_at)));
  auto relay = relay_address.peer_id();
  if (!relay) return std::nullopt;
  return CircuitListenAddress{std::move(relay_address), std::move(*relay)};
}

}  // namespace

std::optional<CircuitListenAddress> parse_listen_address(const Multiaddr& address) {
  std::size_t circuit_at = 0;
  auto relay = relay_part(address, circuit_at);
  // In /ip4/A/tcp/N/p2p/R/p2p-circuit the circuit is at index 3 of 4 components, so 3 + 1 matches;
  // a trailing /p2p/D makes 5 and fails here.
  if (!relay || circuit_at + 1 != address.size()) return std::nullopt;
  return relay;
}

std::optional<CircuitDialAddress> parse_dial_address(const Multiaddr& address) {
  std::size_t circuit_at = 0;
  auto relay = relay_part(address, circuit_at);
  if (!relay || circuit_at + 2 != address.size()) return std::nullopt;
  if (address.components().back().protocol() != Protocol::P2p) return std::nullopt;
  auto destination = address.peer_id();
  if (!destination) return std::nullopt;
  return CircuitDialAddress{std::move(relay->relay_address), std::move(relay->relay), std::move(*destination)};
}

Multiaddr circuit_of(const Multiaddr& relay_address) { return relay_address.with(Component::p2p_circuit()); }

}  // namespace quibex::p2p::relay
