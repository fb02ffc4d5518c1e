#pragma once
// The swarm's settings; the defaults are what ships.

#include "p2p/transport/yamux/yamux_session.hpp"

#include <chrono>

namespace quibex::p2p {

struct SwarmConfig {
  // A connection with no open substream that any behaviour wants kept is closed after this.
  std::chrono::steady_clock::duration idle_connection_timeout = std::chrono::seconds(10);
  // Time for the security and multiplexing handshakes of a new connection.
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(10);
  // Time for the protocol negotiation of one substream.
  std::chrono::steady_clock::duration negotiation_timeout = std::chrono::seconds(10);
  yamux::Config yamux;
};

}  // namespace quibex::p2p
