#pragma once
// The seam between the swarm and the protocols. A behaviour is driven by the swarm, on the
// swarm's strand only: it hears what happens to connections and listeners, receives the
// inbound substreams of the protocols it names, opens outbound substreams through its
// SwarmContext, and reports what it wants (events for the owner of the swarm, dials, closes,
// address news) when polled. Work on streams runs in coroutines that the behaviour spawns on
// the context's executor, or, for bulk bytes, on the connection's (connection_executor()), from
// where they go back to the context's executor to touch the behaviour; they hand results to
// the behaviour's own queue and call wake().
//
// A concrete behaviour B derives from NetworkBehaviour and also has
//   using Event = ...;
//   std::optional<std::variant<Event, SwarmAction>> poll();

#include "common/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/connected_point.hpp"
#include "p2p/swarm/connection_id.hpp"
#include "p2p/swarm/dial_error.hpp"
#include "p2p/swarm/dial_opts.hpp"
#include "p2p/swarm/open_stream_error.hpp"
#include "p2p/swarm/swarm_events.hpp"
#include "p2p/swarm/swarm_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quibex::p2p {

// What a behaviour can ask of the swarm besides reporting an event.
struct DialAction {
  DialOpts opts;
};
struct CloseConnectionAction {
  PeerId peer;
  std::optional<ConnectionId> connection;  // absent: every connection to the peer
};
using SwarmAction = std::variant<DialAction, CloseConnectionAction, NewExternalAddrCandidate, ExternalAddrConfirmed,
                                 ExternalAddrExpired, NewExternalAddrOfPeer>;

// What a poll returns: nothing yet, an event for the swarm's owner, or an action.
template <class Event>
using PollResult = std::optional<std::variant<Event, SwarmAction>>;

// The oldest of a behaviour's queued events and actions, taken out: what most polls return.
template <class Event, class Item>
PollResult<Event> poll_queue(std::deque<Item>& queue) {
  if (queue.empty()) return std::nullopt;
  PollResult<Event> next(std::move(queue.front()));
  queue.pop_front();
  return next;
}

// A refusal of a connection or a dial by a behaviour.
struct ConnectionDenied {
  std::string cause;
};

// An inbound substream whose protocol the behaviour named.
struct InboundStream {
  PeerId peer;
  ConnectionId connection;
  std::unique_ptr<SwarmStream> stream;  // stream->protocol() is the negotiated protocol
};

// The swarm as a behaviour sees it. Every call must come from the executor's strand.
class SwarmContext {
 public:
  virtual ~SwarmContext() = default;

  // The swarm's strand: spawn the behaviour's coroutines here.
  virtual boost::asio::any_io_executor executor() const = 0;
  // The strand of one connection, where its multiplexer runs: the place for the tasks that
  // move a stream's bytes, so that they stay on one thread from socket to codec and never
  // run in the swarm's turn. Such a task must hop back to executor() to touch the behaviour.
  // The swarm's strand when the connection is not (or no longer) known.
  virtual boost::asio::any_io_executor connection_executor(ConnectionId /*connection*/) const { return executor(); }
  virtual const PeerId& local_peer_id() const = 0;
  virtual const PublicKey& local_public_key() const = 0;
  // Asks the swarm to poll its behaviour again soon.
  virtual void wake() = 0;

  // Opens a substream on the connection and negotiates the first of `protocols` the remote
  // takes. The connection is looked up at the call, on the strand; the returned task may be
  // awaited on any executor (the connection's, say).
  virtual boost::asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> open_stream(
      ConnectionId connection, std::vector<std::string> protocols) = 0;
  // The same for a single protocol, negotiated lazily: the proposal leaves with the stream's
  // first bytes and the remote's answer is checked at its first read, a round trip less. A
  // refusal shows there, as protocol_refused() (lazy_select_stream.hpp). Contexts that cannot do
  // this negotiate as open_stream does.
  virtual boost::asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> open_stream_lazily(
      ConnectionId connection, std::string protocol) {
    return open_stream(connection, {std::move(protocol)});
  }

  // Starts a dial at once, as a DialAction would, but tells the caller which connection it
  // will be: the outcome arrives in on_swarm_event as ConnectionEstablished or
  // OutgoingConnectionError with that id. A dial refused before it starts is also reported
  // there, before this returns.
  virtual Result<ConnectionId, DialError> dial(DialOpts opts) = 0;

  // What this node listens on and is reachable at, and the protocols it accepts.
  virtual std::vector<Multiaddr> listen_addresses() const = 0;
  virtual std::vector<Multiaddr> external_addresses() const = 0;
  virtual std::vector<std::string> supported_protocols() const = 0;
  // The established connections to `peer`.
  virtual std::vector<ConnectionId> connections_to(const PeerId& peer) const = 0;
};

class NetworkBehaviour {
 public:
  virtual ~NetworkBehaviour() = default;

  // Called once, by the swarm that will drive this behaviour, before anything else.
  virtual void attach(SwarmContext& context) = 0;

  // A connection was established and is about to be reported; refusing closes it.
  virtual Result<void, ConnectionDenied> on_new_connection(const PeerId& /*peer*/, ConnectionId /*connection*/,
                                                           const ConnectedPoint& /*endpoint*/) {
    return {};
  }
  virtual void on_swarm_event(const FromSwarm& /*event*/) {}

  // Addresses to try for a dial besides those it names; refusing fails the dial.
  virtual Result<std::vector<Multiaddr>, ConnectionDenied> extra_dial_addresses(
      ConnectionId /*connection*/, const std::optional<PeerId>& /*peer*/,
      std::span<const Multiaddr> /*addresses*/, Endpoint /*role*/) {
    return std::vector<Multiaddr>{};
  }

  // The protocols this behaviour accepts on inbound substreams of the connection, and the
  // substreams themselves. ConnectionId{} (0, never a real connection) asks for the protocols
  // this node supports in general, as Identify announces them.
  virtual std::vector<std::string> inbound_protocols(ConnectionId /*connection*/) const { return {}; }
  virtual void on_inbound_stream(InboundStream /*stream*/) {}

  // True while the behaviour has work on the connection that must not be cut off as idle.
  virtual bool keep_alive(ConnectionId /*connection*/) const { return false; }
};

}  // namespace quibex::p2p
