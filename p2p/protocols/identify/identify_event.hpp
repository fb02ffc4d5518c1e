#pragma once
// What the identify behaviour reports to the owner of its swarm.

#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/identify/identify_info.hpp"
#include "p2p/swarm/connection_id.hpp"

#include <string>
#include <variant>

namespace quibex::p2p::identify {

// The remote answered our question or pushed news; `info` is all we know of it now.
struct Received {
  PeerId peer;
  ConnectionId connection;
  Info info;
};

// We answered the remote's question.
struct Sent {
  PeerId peer;
  ConnectionId connection;
};

// We told the remote our addresses changed; `info` is what we pushed.
struct Pushed {
  PeerId peer;
  ConnectionId connection;
  Info info;
};

// An exchange failed: no stream, no answer in time, a malformed or refused message.
struct Error {
  PeerId peer;
  ConnectionId connection;
  std::string error;

  // What log lines show: the error text itself.
  const std::string& display() const { return error; }
  // e.g. "Error { peer: 12D3KooW..., connection: ConnectionId(3), error: \"...\" }".
  std::string debug() const;
};

using Event = std::variant<Received, Sent, Pushed, Error>;

}  // namespace quibex::p2p::identify
