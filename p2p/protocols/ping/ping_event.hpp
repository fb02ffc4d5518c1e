#pragma once
// What the ping behaviour reports: the outcome of each round trip.

#include "common/result.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/connection_id.hpp"

#include <chrono>
#include <string>

namespace quibex::p2p::ping {

struct Failure {
  enum class Kind {
    Timeout,      // no echo within the time limit
    Unsupported,  // the remote does not speak ping: pinging that connection stops
    Other,        // the stream failed, or the echo differed from what was sent
  };
  Kind kind = Kind::Other;
  std::string text;  // for Other

  // "Ping timeout", "Ping protocol not supported", "Ping error: <text>".
  std::string display() const;
  // "Timeout", "Unsupported", "Other { error: \"<text>\" }".
  std::string debug() const;
};

struct Event {
  PeerId peer;
  ConnectionId connection;
  Result<std::chrono::steady_clock::duration, Failure> result;
};

}  // namespace quibex::p2p::ping
