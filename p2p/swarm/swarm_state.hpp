#pragma once
// What a swarm keeps, shared with its tasks (they hold it until they notice `stopped`).

#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/notifier.hpp"
#include "p2p/swarm/swarm_config.hpp"
#include "p2p/swarm/swarm_core.hpp"
#include "p2p/transport/transport.hpp"
#include "p2p/transport/yamux/yamux_session.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quibex::p2p::detail {

struct Connection {
  ConnectionId id;
  PeerId peer;
  ConnectedPoint endpoint;
  // Its multiplexer's and its stream tasks' own strand, apart from the swarm's.
  boost::asio::any_io_executor strand;
  std::shared_ptr<yamux::Session> session;
  std::shared_ptr<StreamCounter> streams = std::make_shared<StreamCounter>();
  bool closing = false;  // we closed it: its end is not a failure
  // The idle watch's pause, cut short when the connection ends so that the watch ends with it.
  std::unique_ptr<boost::asio::steady_timer> idle_pause;

  void close() {
    closing = true;
    session->close();
  }
};

struct ListenerEntry {
  std::shared_ptr<Listener> listener;
  std::vector<Multiaddr> addresses;
};

// What the swarm's tasks hand to poll_network(), in the order it happened.
struct Report {
  NetworkEvent event;  // already seen by the behaviour; only the owner is told
};
struct Established {
  std::shared_ptr<Connection> connection;
};
struct Ended {
  ConnectionId connection;
};
struct Inbound {
  ConnectionId connection;
  std::unique_ptr<SwarmStream> stream;
};
struct DialFailed {
  ConnectionId connection;
  std::optional<PeerId> peer;
  DialError error;
};
struct IncomingFailed {
  IncomingConnectionError event;
};
struct ListenerNews {
  ListenerId listener;
  ListenerEvent event;  // never ListenerIncoming
};
using Internal = std::variant<Report, Established, Ended, Inbound, DialFailed, IncomingFailed, ListenerNews>;

struct SwarmState {
  SwarmState(Keypair key, boost::asio::any_io_executor pool_executor, boost::asio::any_io_executor strand_executor,
             SwarmConfig swarm_config, NetworkBehaviour& driven)
      : identity(std::move(key)),
        local_peer(PeerId::from_public_key(identity.public_key())),
        pool(std::move(pool_executor)),
        strand(std::move(strand_executor)),
        config(std::move(swarm_config)),
        behaviour(&driven),
        notifier(strand) {
    // Every connection of the swarm shares one, unless the caller gave its own.
    if (config.yamux.node_budget == nullptr) config.yamux.node_budget = yamux_budget.get();
  }

  void push(Internal item) {
    queue.push_back(std::move(item));
    notifier.notify();
  }
  Transport* transport_for(const Multiaddr& address) const {
    for (const auto& transport : transports) {
      if (transport->can_dial(address)) return transport.get();
    }
    return nullptr;
  }
  std::uint32_t connection_count(const PeerId& peer) const {
    std::uint32_t count = 0;
    for (const auto& [id, connection] : connections) count += connection->peer == peer ? 1 : 0;
    return count;
  }

  Keypair identity;
  PeerId local_peer;
  boost::asio::any_io_executor pool;    // the run time's; strands of connections whose I/O has no context of its own
  boost::asio::any_io_executor strand;  // the swarm's own: its state, the behaviour, its tasks
  std::shared_ptr<yamux::NodeBudget> yamux_budget = std::make_shared<yamux::NodeBudget>();
  SwarmConfig config;
  NetworkBehaviour* behaviour;  // null once the swarm is gone
  bool stopped = false;

  std::vector<std::unique_ptr<Transport>> transports;
  std::uint64_t next_connection = 1;
  std::uint64_t next_listener = 1;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>> connections;  // established, reported
  std::unordered_map<ConnectionId, std::optional<PeerId>> pending_dials;
  std::map<ListenerId, ListenerEntry> listeners;  // in the order they were opened
  std::vector<Multiaddr> external_addresses;
  std::deque<Internal> queue;
  Notifier notifier;
};

}  // namespace quibex::p2p::detail
