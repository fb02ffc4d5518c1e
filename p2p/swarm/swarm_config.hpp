#pragma once
// The swarm's settings; the defaults are what ships.

#include "p2p/swarm/dial_policy.hpp"
#include "p2p/transport/yamux/yamux_session.hpp"

#include <chrono>
#include <cstddef>

namespace quibex::p2p {

struct SwarmConfig {
  // A connection with no open substream that any behaviour wants kept is closed after this.
  std::chrono::steady_clock::duration idle_connection_timeout = std::chrono::seconds(10);
  // Time for the security and multiplexing handshakes of a new connection.
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(10);
  // Time for the protocol negotiation of one substream.
  std::chrono::steady_clock::duration negotiation_timeout = std::chrono::seconds(10);
  // Addresses of one dial tried at the same time; the others wait for a free place, so that
  // a peer with a long list of addresses does not open a socket to each at once (the
  // concurrency factor of rust-libp2p's swarm, 8).
  std::size_t dial_concurrency_factor = 8;
  DialPolicy dial_policy;
  yamux::Config yamux;
};

}  // namespace quibex::p2p
