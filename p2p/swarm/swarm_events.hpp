#pragma once
// What happens to connections, listeners and addresses. The swarm hands each of these to its
// behaviour first and then to whoever polls it, so both see the same values.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/connected_point.hpp"
#include "p2p/swarm/connection_id.hpp"
#include "p2p/swarm/dial_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quibex::p2p {

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::uint32_t num_established = 1;  // connections to the peer, this one included
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::uint32_t num_established = 0;  // connections to the peer that remain
  std::optional<std::string> cause;   // absent when closed on purpose (idle, asked to)
};

struct IncomingConnection {
  ConnectionId connection;
  Multiaddr local_address;
  Multiaddr remote_address;
};

struct IncomingConnectionError {
  ConnectionId connection;
  Multiaddr local_address;
  Multiaddr remote_address;
  std::string error;
};

struct OutgoingConnectionError {
  ConnectionId connection;
  std::optional<PeerId> peer;
  DialError error;
};

struct Dialing {
  std::optional<PeerId> peer;
  ConnectionId connection;
};

struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};

struct ExpiredListenAddr {
  ListenerId listener;
  Multiaddr address;
};

struct ListenerError {
  ListenerId listener;
  std::string error;
};

struct ListenerClosed {
  ListenerId listener;
  std::vector<Multiaddr> addresses;  // the addresses it had, now expired
  std::optional<std::string> error;  // absent when closed on purpose
};

struct NewExternalAddrCandidate {
  Multiaddr address;
};

struct ExternalAddrConfirmed {
  Multiaddr address;
};

struct ExternalAddrExpired {
  Multiaddr address;
};

struct NewExternalAddrOfPeer {
  PeerId peer;
  Multiaddr address;
};

// What the swarm tells its behaviour.
using FromSwarm = std::variant<ConnectionEstablished, ConnectionClosed, OutgoingConnectionError,
                               IncomingConnectionError, NewListenAddr, ExpiredListenAddr, ListenerError,
                               ListenerClosed, NewExternalAddrCandidate, ExternalAddrConfirmed, ExternalAddrExpired,
                               NewExternalAddrOfPeer>;

// An event the behaviour generated, passed through the swarm unchanged.
template <class E>
struct BehaviourEvent {
  E event;
};

// What the swarm tells whoever polls it.
template <class E>
using SwarmEvent = std::variant<BehaviourEvent<E>, ConnectionEstablished, ConnectionClosed, IncomingConnection,
                                IncomingConnectionError, OutgoingConnectionError, Dialing, NewListenAddr,
                                ExpiredListenAddr, ListenerError, ListenerClosed, NewExternalAddrCandidate,
                                ExternalAddrConfirmed, ExternalAddrExpired, NewExternalAddrOfPeer>;

}  // namespace quibex::p2p
