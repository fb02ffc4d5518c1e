#pragma once
// Why a dial did not start, or did not end in a connection.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/dial_opts.hpp"
#include "p2p/transport/transport_error.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quibex::p2p {

struct DialError {
  enum class Kind {
    LocalPeerId,             // the dial named this node itself
    NoAddresses,             // nothing to dial
    DialPeerConditionFalse,  // the peer condition did not hold
    Aborted,                 // the swarm gave the attempt up
    WrongPeerId,             // the remote proved another identity than the dial named
    Denied,                  // a behaviour refused the connection
    Transport,               // every address failed
  };
  Kind kind = Kind::Transport;
  PeerCondition condition = PeerCondition::Always;            // DialPeerConditionFalse
  std::optional<PeerId> obtained;                             // WrongPeerId
  Multiaddr address;                                          // LocalPeerId, WrongPeerId
  std::string cause;                                          // Denied
  std::vector<std::pair<Multiaddr, TransportError>> attempts; // Transport, in the order tried

  // The text a user sees, e.g. "Failed to negotiate transport protocol(s): [(/ip4/1.2.3.4/tcp/1:
  // Connection refused)]".
  std::string display() const;
  // The structural form, e.g. "NoAddresses", "Transport([(/ip4/1.2.3.4/tcp/1, Other(\"...\"))])".
  std::string debug() const;
};

}  // namespace quibex::p2p
