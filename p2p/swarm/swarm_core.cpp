/*
 * Runs the swarm on one strand around a shared SwarmState. Calls from the owner and the behaviour
 * change that state directly, while listener, dial and connection tasks report through its queue.
 * poll_network() takes the items in turn, updates the tables, tells the behaviour and returns the
 * event for the owner. A dial sits in pending_dials until its Established or DialFailed item is
 * polled, so the tables follow the polling, not the sockets. Opening a stream looks the connection
 * up first and then works on that connection alone.
 */
#include "p2p/swarm/swarm_core.hpp"

#include "common/async/spawn.hpp"
#include "common/async/time.hpp"
#include "common/async/spread_executor.hpp"
#include "common/log.hpp"
#include "p2p/swarm/swarm_state.hpp"
#include "p2p/swarm/swarm_tasks.hpp"
#include "p2p/transport/lazy_select_stream.hpp"
#include "p2p/transport/multistream_select.hpp"
#include "p2p/transport/tcp_transport.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace quibex::p2p {

namespace asio = boost::asio;
using detail::Connection;
using detail::SwarmState;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::swarm");
  return instance;
}

template <class T>
void add_unique(std::vector<T>& list, const T& item) {
  // A linear search that keeps the first occurrence in place, so the order in which a dial's
  // addresses were given survives.
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

bool peer_condition_holds(const SwarmState& state, const PeerId& peer, PeerCondition condition) {
  const bool connected = state.connection_count(peer) > 0;
  // A pending dial that names no peer matches none. One that has already connected still counts as
  // dialling until its Established item is polled, when it moves to the connection table.
  const bool dialing = std::any_of(state.pending_dials.begin(), state.pending_dials.end(),
                                   [&](const auto& entry) { return entry.second == peer; });
  switch (condition) {
    case PeerCondition::Disconnected: return !connected;
    case PeerCondition::NotDialing: return !dialing;
    case PeerCondition::DisconnectedAndNotDialing: return !connected && !dialing;
    case PeerCondition::Always: return true;
  }
  return true;
}

// Relayed addresses are left alone: this node's own one through a relay differs from another
// peer's there only in the /p2p/ part that follows it.
bool is_own_address(const SwarmState& state, const Multiaddr& address) {
  if (address.is_relayed()) return false;
  const auto place = location_of(address);
  const auto same_place = [&](const Multiaddr& own) { return location_of(own) == place; };
  if (std::any_of(state.external_addresses.begin(), state.external_addresses.end(), same_place)) return true;
  return std::any_of(state.listeners.begin(), state.listeners.end(), [&](const auto& entry) {
    return std::any_of(entry.second.addresses.begin(), entry.second.addresses.end(), same_place);
  });
}

// A coroutine so that callers which find no usable connection can return the same awaitable type
// as a real attempt; the failure appears when it is awaited.
asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> closed_connection() {
  co_return fail(OpenStreamError{OpenStreamError::Kind::ConnectionClosed, std::nullopt});
}

OpenStreamError open_failure(const Connection& established, const IoError& error) {
  // A closed session takes precedence: the I/O error is then dropped, and the caller learns that
  // the connection is gone rather than that one stream failed.
  const bool ended = established.session->is_closed();
  return OpenStreamError{ended ? OpenStreamError::Kind::ConnectionClosed : OpenStreamError::Kind::Io,
                         ended ? std::nullopt : std::optional<IoError>(error)};
}

// Touches only the connection's session and counter, so it may run on any thread.
asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> open_on(
    std::shared_ptr<Connection> established, std::vector<std::string> protocols,
    std::chrono::steady_clock::duration negotiation_timeout) {
  // Taken before the first suspension, so the connection's stream counter covers opening and
  // negotiation as well. Success moves the token into the SwarmStream; every failing return lets
  // it go with this frame.
  KeepAliveToken token(established->streams);
  auto opened = co_await established->session->open_stream();
  if (!opened) co_return fail(open_failure(*established, opened.error()));
  auto stream = std::move(*opened);
  auto selection = select_one(*stream, protocols);
  auto chosen = co_await async::with_timeout(std::move(selection), negotiation_timeout);
  // Two layers to unwrap: an empty outer value means the time ran out, while a failed inner result
  // means the negotiation itself ended with an error.
  if (!chosen) {
    stream->reset();
    co_return fail(OpenStreamError{OpenStreamError::Kind::Timeout, std::nullopt});
  }
  if (!*chosen) {
    stream->reset();
    const auto& error = chosen->error();
    if (error.kind == NegotiationError::Kind::Unsupported) {
      co_return fail(OpenStreamError{OpenStreamError::Kind::UnsupportedProtocols, std::nullopt});
    }
    // As in open_failure(), a session that closed during negotiation is reported as
    // ConnectionClosed, ahead of whatever error the stream saw.
    if (established->session->is_closed()) {
      co_return fail(OpenStreamError{OpenStreamError::Kind::ConnectionClosed, std::nullopt});
    }
    // A negotiation error without an I/O error inside becomes InvalidData carrying its display
    // text, so the Io kind is returned with its io member filled.
    auto io = error.io ? *error.io : IoError::custom(IoErrorKind::InvalidData, error.display());
    co_return fail(OpenStreamError{OpenStreamError::Kind::Io, std::move(io)});
  }
  co_return std::make_unique<SwarmStream>(std::move(stream), std::move(**chosen), std::move(token));
}

// The same with the protocol negotiated lazily, at the stream's first write and read: its
// exchange's own time limit bounds the answer.
asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> open_lazily_on(
    std::shared_ptr<Connection> established, std::string protocol) {
  KeepAliveToken token(established->streams);
  auto opened = co_await established->session->open_stream();
  // Only a failure to open the substream shows up here. A remote that does not speak the protocol
  // is noticed later, when the returned stream is used.
  if (!opened) co_return fail(open_failure(*established, opened.error()));
  auto stream = std::make_unique<LazySelectStream>(std::move(*opened), protocol);
  co_return std::make_unique<SwarmStream>(std::move(stream), std::move(protocol), std::move(token));
}

}  // namespace

SwarmCore::SwarmCore(Keypair identity, asio::any_io_executor executor, SwarmConfig config,
                     NetworkBehaviour& behaviour) {
  // The swarm, its behaviour and the owner's task that drives it hand work to one another all
  // the time: on a thread of their own, none of them waits for another to wake.
  asio::any_io_executor strand = asio::make_strand(async::spread_executor(executor));
  state_ = std::make_shared<SwarmState>(std::move(identity), executor, strand, std::move(config), behaviour);
  // TCP goes in first, and listen_on() asks the transports in order, so it gets the first say on a
  // listen address, before those from add_transport().
  state_->transports.push_back(std::make_unique<TcpTransport>(executor));
  // Last, because the behaviour may call back into the core from attach(), and by then the state
  // and its first transport must exist.
  behaviour.attach(*this);
}

// Marks the shared state stopped and drops the behaviour pointer before closing anything, since
// tasks and wakers can still hold the state after the core has gone. Code that checks either one
// then leaves the behaviour alone.
SwarmCore::~SwarmCore() {
  auto& state = *state_;
  state.stopped = true;
  state.behaviour = nullptr;
  for (auto& [id, entry] : state.listeners) entry.listener->close();
  for (auto& [id, connection] : state.connections) connection->close();
  // A connection whose Established item was never polled is not in connections yet, so the loop
  // above misses it; it has to be closed from the queue before the queue is cleared.
  for (auto& item : state.queue) {
    if (auto* established = std::get_if<detail::Established>(&item)) established->connection->close();
  }
  state.queue.clear();
  state.listeners.clear();
  state.connections.clear();
  // Releases a coroutine suspended in wait(), which holds its own reference to the state.
  state.notifier.cancel();
}

void SwarmCore::add_transport(std::unique_ptr<Transport> transport) {
  state_->transports.push_back(std::move(transport));
}

Result<ListenerId, TransportError> SwarmCore::listen_on(const Multiaddr& address) {
  for (const auto& transport : state_->transports) {
    auto listener = transport->listen(address);
    // Only "not supported" passes the address on to the next transport. Any other error, such as a
    // failed bind, ends the search, as that transport did recognise the address.
    if (!listener && listener.error().kind == TransportError::Kind::MultiaddrNotSupported) continue;
    if (!listener) return fail(std::move(listener).error());
    const ListenerId id{state_->next_listener++};
    std::shared_ptr<Listener> shared = std::move(*listener);
    // Recorded before the task starts, because poll_network() drops news of a listener it cannot
    // find. The address list begins empty and fills as ListenerNewAddress items are polled.
    state_->listeners[id] = detail::ListenerEntry{shared, {}};
    async::spawn_detached(state_->strand, detail::run_listener(state_, id, shared), "listener");
    return id;
  }
  return fail(TransportError::not_supported(address));
}

std::optional<std::uint16_t> SwarmCore::listener_port(ListenerId listener) const {
  auto found = state_->listeners.find(listener);
  if (found == state_->listeners.end()) return std::nullopt;
  return found->second.listener->local_port();
}

bool SwarmCore::remove_listener(ListenerId listener) {
  auto found = state_->listeners.find(listener);
  if (found == state_->listeners.end()) return false;
  // Only closes it. The entry stays until its ListenerDone item is polled, so until then
  // listener_port() still finds the listener and a second call returns true again.
  found->second.listener->close();
  return true;
}

// Checks the peer, gathers addresses, filters them, and only then starts the dial. The id is taken
// before any check, so a refused dial uses one up too and its error event can carry it.
Result<ConnectionId, DialError> SwarmCore::dial(DialOpts opts) {
  auto& state = *state_;
  const ConnectionId id{state.next_connection++};
  auto refuse = [&](DialError error) -> Result<ConnectionId, DialError> {
    // A refusal reaches the behaviour as an event during this call and the caller as the return
    // value. Nothing is queued, so poll_network() does not report it to the owner.
    if (state.behaviour != nullptr) state.behaviour->on_swarm_event(OutgoingConnectionError{id, opts.peer, error});
    return fail(std::move(error));
  };

  if (opts.peer && *opts.peer == state.local_peer) {
    DialError error;
    error.kind = DialError::Kind::LocalPeerId;
    if (!opts.addresses.empty()) error.address = opts.addresses.front();
    return refuse(std::move(error));
  }
  if (opts.peer && !peer_condition_holds(state, *opts.peer, opts.condition)) {
    DialError error;
    error.kind = DialError::Kind::DialPeerConditionFalse;
    error.condition = opts.condition;
    return refuse(std::move(error));
  }

  std::vector<Multiaddr> addresses;
  const auto add_address = [&](const Multiaddr& address) {
    // A peer's relayed listen address ends at /p2p-circuit: the circuit to the peer goes on to it.
    if (opts.peer && !address.empty() && address.components().back().protocol() == Protocol::P2pCircuit) {
      // For peer P, an address ending in /p2p-circuit becomes .../p2p-circuit/p2p/P. Doing this
      // before add_unique() makes the short and the completed form count as one address.
      add_unique(addresses, address.with(Component::p2p(*opts.peer)));
    } else {
      add_unique(addresses, address);
    }
  };
  for (const auto& address : opts.addresses) add_address(address);
  if (opts.extend_addresses && state.behaviour != nullptr) {
    // The behaviour sees the dial's own addresses as gathered so far. Its additions go behind
    // them, with duplicates dropped, and its refusal ends the dial even if there were addresses to
    // try.
    auto extra = state.behaviour->extra_dial_addresses(id, opts.peer, addresses, opts.role);
    if (!extra) {
      DialError error;
      error.kind = DialError::Kind::Denied;
      error.cause = extra.error().cause;
      return refuse(std::move(error));
    }
    for (const auto& address : *extra) add_address(address);
  }
  // An address that names another peer cannot lead to this one.
  if (opts.peer) {
    std::erase_if(addresses, [&](const Multiaddr& address) {
      auto named = address.peer_id();
      // An address that names no peer stays.
      return named && *named != *opts.peer;
    });
  }
  // An address of this node's own leads back to it, whichever peer the dial names.
  std::erase_if(addresses, [&](const Multiaddr& address) { return is_own_address(state, address); });
  // Checked before the policy filter as well as after it, so that having nothing to dial gives
  // NoAddresses, while addresses that all fall to the policy give Denied.
  if (addresses.empty()) {
    DialError error;
    error.kind = DialError::Kind::NoAddresses;
    return refuse(std::move(error));
  }
  std::erase_if(addresses,
                [&](const Multiaddr& address) { return !state.config.dial_policy.allows(opts.peer, address); });
  if (addresses.empty()) {
    DialError error;
    error.kind = DialError::Kind::Denied;
    error.cause = "no address of the dial is allowed by the dial policy";
    return refuse(std::move(error));
  }
  // Unsupported addresses matter only when no other is left. Of three addresses with one
  // supported, that one is dialled and the other two are dropped; with none supported, all three
  // are listed as attempts in the error.
  std::vector<std::pair<Multiaddr, TransportError>> unsupported;
  std::vector<Multiaddr> dialable;
  for (auto& address : addresses) {
    if (state.transport_for(address) != nullptr) {
      dialable.push_back(std::move(address));
    } else {
      unsupported.emplace_back(address, TransportError::not_supported(address));
    }
  }
  if (dialable.empty()) {
    DialError error;
    error.kind = DialError::Kind::Transport;
    error.attempts = std::move(unsupported);
    return refuse(std::move(error));
  }

  // Recorded and reported before the dial starts, so a further dial to the peer already sees this
  // one under NotDialing, and Dialing is queued ahead of the outcome.
  state.pending_dials[id] = opts.peer;
  state.push(detail::Report{Dialing{opts.peer, id}});
  detail::start_dial(state_, id, opts.peer, std::move(dialable), opts.role);
  return id;
}

bool SwarmCore::is_connected(const PeerId& peer) const { return state_->connection_count(peer) > 0; }

std::vector<PeerId> SwarmCore::connected_peers() const {
  std::vector<PeerId> peers;
  // A peer may have several connections but is listed once.
  for (const auto& [id, connection] : state_->connections) add_unique(peers, connection->peer);
  return peers;
}

bool SwarmCore::disconnect_peer(const PeerId& peer) {
  bool any = false;
  for (auto& [id, connection] : state_->connections) {
    if (connection->peer != peer) continue;
    // close() leaves the table alone, which keeps this iteration valid. The entry goes when its
    // Ended item is polled, so is_connected() can stay true for a while after this returns.
    connection->close();
    any = true;
  }
  return any;
}

bool SwarmCore::close_connection(ConnectionId connection) {
  auto found = state_->connections.find(connection);
  if (found == state_->connections.end()) return false;
  found->second->close();
  return true;
}

void SwarmCore::add_external_address(const Multiaddr& address) {
  auto& list = state_->external_addresses;
  // Confirming a known address again does nothing, so neither the behaviour nor the owner hears of
  // it twice.
  if (std::find(list.begin(), list.end(), address) != list.end()) return;
  list.push_back(address);
  ExternalAddrConfirmed event{address};
  // The list is already updated here, so a behaviour that reads external_addresses() while
  // handling the event finds the new address in it.
  if (state_->behaviour != nullptr) state_->behaviour->on_swarm_event(event);
  state_->push(detail::Report{std::move(event)});
}

void SwarmCore::remove_external_address(const Multiaddr& address) {
  auto& list = state_->external_addresses;
  auto found = std::find(list.begin(), list.end(), address);
  // Removing an address that is not listed raises no event.
  if (found == list.end()) return;
  list.erase(found);
  ExternalAddrExpired event{address};
  if (state_->behaviour != nullptr) state_->behaviour->on_swarm_event(event);
  state_->push(detail::Report{std::move(event)});
}

// Carries out one request of the behaviour through the same methods the owner uses, so the same
// checks and events apply to both. A dial's result can be dropped because dial() has already told
// the behaviour of a refusal.
void SwarmCore::apply(SwarmAction action) {
  std::visit(
      [this](auto&& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, DialAction>) {
          (void)dial(std::move(request.opts));
        } else if constexpr (std::is_same_v<T, CloseConnectionAction>) {
          // With a connection id only that connection is closed; without one, every connection to
          // the peer is.
          if (request.connection) {
            close_connection(*request.connection);
          } else {
            disconnect_peer(request.peer);
          }
        } else if constexpr (std::is_same_v<T, ExternalAddrConfirmed>) {
          add_external_address(request.address);
        } else if constexpr (std::is_same_v<T, ExternalAddrExpired>) {
          remove_external_address(request.address);
        } else {
          // Candidates and peers' addresses are news for every member and for the owner.
          if (state_->behaviour != nullptr) state_->behaviour->on_swarm_event(request);
          state_->push(detail::Report{std::move(request)});
        }
      },
      std::move(action));
}

// Works through the queue until an item yields an event for the owner, or returns nullopt when
// none is left. Where both are told, the behaviour hears first, so its state is current by the
// time the owner sees the event.
std::optional<NetworkEvent> SwarmCore::poll_network() {
  auto& state = *state_;
  // The destructor sets stopped and clears the behaviour pointer together, so testing stopped on
  // each pass is what allows the code below to use the pointer without a null check.
  while (!state.queue.empty() && !state.stopped) {
    auto item = std::move(state.queue.front());
    state.queue.pop_front();
    auto* behaviour = state.behaviour;

    // Reports go to the owner alone; those about external addresses were given to the behaviour
    // before they were queued.
    if (auto* report = std::get_if<detail::Report>(&item)) return std::move(report->event);

    if (auto* established = std::get_if<detail::Established>(&item)) {
      auto connection = std::move(established->connection);
      // Does nothing for an inbound connection, which has no pending entry.
      state.pending_dials.erase(connection->id);
      // Asked before the connection enters the table, so one that is refused never counts in
      // is_connected() and produces an error event instead of ConnectionEstablished.
      auto allowed = behaviour->on_new_connection(connection->peer, connection->id, connection->endpoint);
      if (!allowed) {
        connection->close();
        if (connection->endpoint.is_dialer()) {
          DialError error;
          error.kind = DialError::Kind::Denied;
          error.cause = allowed.error().cause;
          OutgoingConnectionError event{connection->id, connection->peer, std::move(error)};
          behaviour->on_swarm_event(event);
          return event;
        }
        IncomingConnectionError event{connection->id, connection->endpoint.local_address,
                                      connection->endpoint.remote_address, allowed.error().cause};
        behaviour->on_swarm_event(event);
        return event;
      }
      state.connections[connection->id] = connection;
      logger()->debug("{} to {} established as {} via {}", connection->id.debug(), connection->peer.to_string(),
                      connection->endpoint.is_dialer() ? "dialer" : "listener",
                      connection->endpoint.remote_address.to_string());
      ConnectionEstablished event{connection->peer, connection->id, connection->endpoint,
                                  state.connection_count(connection->peer)};
      behaviour->on_swarm_event(event);
      // Started only once the connection is in the table, since Inbound and Ended items for an id
      // that is not there are skipped.
      detail::start_connection_tasks(state_, connection);
      return event;
    }

    if (auto* ended = std::get_if<detail::Ended>(&item)) {
      auto found = state.connections.find(ended->connection);
      if (found == state.connections.end()) continue;
      auto connection = std::move(found->second);
      state.connections.erase(found);
      std::optional<std::string> cause;
      // An empty cause means that this side was already closing the connection; otherwise the end
      // came from elsewhere.
      if (!connection->closing) cause = "connection closed by the remote or lost";
      logger()->debug("{} to {} closed", connection->id.debug(), connection->peer.to_string());
      ConnectionClosed event{connection->peer, connection->id, connection->endpoint,
                             state.connection_count(connection->peer), std::move(cause)};
      behaviour->on_swarm_event(event);
      return event;
    }

    if (auto* inbound = std::get_if<detail::Inbound>(&item)) {
      auto found = state.connections.find(inbound->connection);
      if (found == state.connections.end()) continue;  // the connection ended meanwhile
      // Goes to the behaviour only; the loop moves on because the owner gets no event for a
      // stream.
      behaviour->on_inbound_stream(InboundStream{found->second->peer, inbound->connection, std::move(inbound->stream)});
      continue;
    }

    if (auto* failed = std::get_if<detail::DialFailed>(&item)) {
      // Erased before the behaviour hears of the failure, so a handler that redials at once under
      // NotDialing is not blocked by the dial that just failed.
      state.pending_dials.erase(failed->connection);
      OutgoingConnectionError event{failed->connection, std::move(failed->peer), std::move(failed->error)};
      behaviour->on_swarm_event(event);
      return event;
    }

    if (auto* failed = std::get_if<detail::IncomingFailed>(&item)) {
      behaviour->on_swarm_event(failed->event);
      return std::move(failed->event);
    }

    auto& news = std::get<detail::ListenerNews>(item);
    auto entry = state.listeners.find(news.listener);
    if (entry == state.listeners.end()) continue;
    auto& addresses = entry->second.addresses;
    if (auto* added = std::get_if<ListenerNewAddress>(&news.event)) {
      // This list feeds is_own_address() and listen_addresses(). An address announced twice is
      // stored once, though each announcement still gives an event.
      add_unique(addresses, added->address);
      NewListenAddr event{news.listener, added->address};
      behaviour->on_swarm_event(event);
      return event;
    }
    if (auto* expired = std::get_if<ListenerAddressExpired>(&news.event)) {
      std::erase(addresses, expired->address);
      ExpiredListenAddr event{news.listener, expired->address};
      behaviour->on_swarm_event(event);
      return event;
    }
    if (auto* failure = std::get_if<ListenerFailure>(&news.event)) {
      ListenerError event{news.listener, failure->error};
      behaviour->on_swarm_event(event);
      return event;
    }
    auto& done = std::get<ListenerDone>(news.event);
    // The event takes the addresses out of the entry, so it must be built before the erase, which
    // leaves the reference to them dangling.
    ListenerClosed event{news.listener, std::move(addresses), done.error};
    state.listeners.erase(entry);
    behaviour->on_swarm_event(event);
    return event;
  }
  return std::nullopt;
}

asio::awaitable<void> SwarmCore::wait(std::chrono::steady_clock::time_point deadline) {
  // A copy of its own keeps the state alive across the suspension, even if the core is destroyed
  // meanwhile. It is made when the coroutine first runs, so the core must still exist then.
  auto state = state_;
  // Items already queued need no notification, so the caller can poll at once.
  if (!state->queue.empty()) co_return;
  co_await state->notifier.wait(deadline);
}

std::function<void()> SwarmCore::remote_waker() const {
  // The weak reference lets a waker outlive the swarm without keeping its state alive. The
  // Notifier may only be touched on the strand, so the call is passed there instead of being made
  // directly.
  return [weak = std::weak_ptr<SwarmState>(state_), strand = state_->strand] {
    // Deferred: the owner usually runs next on the thread that woke it.
    asio::defer(strand, [weak] {
      if (auto state = weak.lock(); state && !state->stopped) state->notifier.notify();
    });
  };
}

asio::any_io_executor SwarmCore::executor() const { return state_->strand; }

asio::any_io_executor SwarmCore::connection_executor(ConnectionId connection) const {
  auto found = state_->connections.find(connection);
  // An unknown or ended connection falls back to the swarm's own strand, so the caller gets a
  // usable executor either way.
  return found == state_->connections.end() ? state_->strand : found->second->strand;
}

const PeerId& SwarmCore::local_peer_id() const { return state_->local_peer; }

const PublicKey& SwarmCore::local_public_key() const { return state_->identity.public_key(); }

void SwarmCore::wake() { state_->notifier.notify(); }

// Not a coroutine: the lookup happens during the call, on the swarm's strand. The awaitable it
// returns shares ownership of the connection and no longer needs the table, so it can be awaited
// elsewhere.
asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> SwarmCore::open_stream(
    ConnectionId connection, std::vector<std::string> protocols) {
  auto found = state_->connections.find(connection);
  if (found == state_->connections.end() || found->second->closing) return closed_connection();
  return open_on(found->second, std::move(protocols), state_->config.negotiation_timeout);
}

asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>> SwarmCore::open_stream_lazily(
    ConnectionId connection, std::string protocol) {
  auto found = state_->connections.find(connection);
  if (found == state_->connections.end() || found->second->closing) return closed_connection();
  // No negotiation timeout is passed, unlike in open_stream(), because nothing is negotiated yet.
  return open_lazily_on(found->second, std::move(protocol));
}

std::vector<Multiaddr> SwarmCore::listen_addresses() const {
  std::vector<Multiaddr> addresses;
  for (const auto& [id, entry] : state_->listeners) {
    // Two listeners that announce the same address contribute it once.
    for (const auto& address : entry.addresses) add_unique(addresses, address);
  }
  return addresses;
}

std::vector<Multiaddr> SwarmCore::external_addresses() const { return state_->external_addresses; }

std::vector<std::string> SwarmCore::supported_protocols() const {
  if (state_->behaviour == nullptr) return {};
  // Asks with a default ConnectionId, value 0, as no particular connection is meant.
  return state_->behaviour->inbound_protocols(ConnectionId{});
}

std::vector<ConnectionId> SwarmCore::connections_to(const PeerId& peer) const {
  std::vector<ConnectionId> ids;
  for (const auto& [id, connection] : state_->connections) {
    if (connection->peer == peer) ids.push_back(id);
  }
  // Puts the ids in ascending order, whatever order the table iterates in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace quibex::p2p
