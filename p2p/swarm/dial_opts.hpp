#pragma once
// What a dial names: a peer, addresses, or both, and when it is worth making.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/connected_point.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quibex::p2p {

// When a dial that names a peer goes ahead.
enum class PeerCondition {
  Disconnected,               // only while no connection to the peer exists
  NotDialing,                 // only while no other dial to the peer is under way
  DisconnectedAndNotDialing,  // both
  Always,
};

std::string to_string(PeerCondition condition);

struct DialOpts {
  std::optional<PeerId> peer;
  // Tried in order; the behaviour's addresses for the peer follow when `extend_addresses`.
  std::vector<Multiaddr> addresses;
  PeerCondition condition = PeerCondition::Always;
  bool extend_addresses = true;
  // The side this node takes in the security handshake; a hole punch dials as Listener so
  // that both ends of a simultaneous open agree on who initiates.
  Endpoint role = Endpoint::Dialer;

  // A dial of this peer at the addresses the behaviours know for it, unless already connected
  // or dialling.
  static DialOpts to_peer(PeerId peer) {
    DialOpts opts;
    opts.peer = std::move(peer);
    opts.condition = PeerCondition::DisconnectedAndNotDialing;
    return opts;
  }
  // A dial of one address, whatever is already connected; a /p2p/ part in it is checked
  // against the peer that answers.
  static DialOpts to_address(Multiaddr address) {
    DialOpts opts;
    opts.peer = address.peer_id();
    opts.addresses.push_back(std::move(address));
    opts.extend_addresses = false;
    return opts;
  }
};

}  // namespace quibex::p2p
