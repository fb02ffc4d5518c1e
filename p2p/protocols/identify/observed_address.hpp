#pragma once
// Turning the address a remote saw us at into addresses others might reach us at.

#include "p2p/core/multiaddr.hpp"
#include "p2p/swarm/connected_point.hpp"

#include <vector>

namespace quibex::p2p::identify {

// On a connection we accepted, the remote saw the address it reached, so `observed` itself is
// the candidate. On one we dialled it saw our ephemeral outgoing port, which nobody can dial:
// the candidates are its IP with the port of each of our TCP listen addresses instead.
// Without duplicates, in the order of `listen_addrs`.
std::vector<Multiaddr> external_candidates(const Multiaddr& observed, Endpoint our_role,
                                           const std::vector<Multiaddr>& listen_addrs);

}  // namespace quibex::p2p::identify
