#include "p2p/swarm/swarm_tasks.hpp"

#include "common/async/spawn.hpp"
#include "common/async/time.hpp"
#include "common/log.hpp"
#include "p2p/transport/multistream_select.hpp"
#include "p2p/transport/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace quibex::p2p::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::swarm");
  return instance;
}

struct Attempt {
  boost::asio::any_io_executor strand;
  std::optional<UpgradedConnection> connection;
  std::optional<TransportError> error;
};

// A connection's own work runs where its stream's I/O completes, when that is known.
asio::any_io_executor connection_strand(const SwarmState& state, const RawConnection& raw) {
  return asio::make_strand(raw.executor ? raw.executor : state.pool);
}

asio::awaitable<Attempt> connect_and_upgrade(std::shared_ptr<SwarmState> state, Transport* transport,
                                             Multiaddr address, UpgradeRole role) {
  Attempt attempt;
  auto raw = co_await transport->dial(address);
  if (!raw) {
    attempt.error = raw.error();
    co_return attempt;
  }
  attempt.strand = connection_strand(*state, *raw);
  auto upgraded = co_await upgrade_connection(std::move(raw->stream), state->identity, role, attempt.strand,
                                              state->config.yamux);
  if (!upgraded) {
    attempt.error = TransportError::other(address, upgraded.error());
    co_return attempt;
  }
  attempt.connection = std::move(*upgraded);
  co_return attempt;
}

DialError transport_failure(std::vector<std::pair<Multiaddr, TransportError>> attempts) {
  DialError error;
  error.kind = DialError::Kind::Transport;
  error.attempts = std::move(attempts);
  return error;
}

asio::awaitable<void> run_incoming(std::shared_ptr<SwarmState> state, ConnectionId id, RawConnection raw) {
  const auto local = raw.local_address;
  const auto remote = raw.remote_address;
  asio::any_io_executor strand = connection_strand(*state, raw);
  auto upgrading = upgrade_connection(std::move(raw.stream), state->identity, UpgradeRole::Responder, strand,
                                      state->config.yamux);
  auto upgraded = co_await async::with_timeout(std::move(upgrading), state->config.upgrade_timeout);
  if (state->stopped) {
    if (upgraded && *upgraded) (*upgraded)->session->close();
    co_return;
  }
  if (!upgraded || !*upgraded) {
    IncomingConnectionError failure{id, local, remote, upgraded ? upgraded->error() : std::string("upgrade timed out")};
    state->push(IncomingFailed{std::move(failure)});
    co_return;
  }
  auto connection = std::make_shared<Connection>();
  connection->id = id;
  connection->peer = std::move((*upgraded)->remote_peer);
  connection->endpoint = ConnectedPoint{Endpoint::Listener, remote, local};
  connection->strand = std::move(strand);
  connection->session = std::move((*upgraded)->session);
  state->push(Established{std::move(connection)});
}

// Runs on the swarm's strand, where the behaviour named the protocols and takes the stream: a
// turn on the connection's strand between the two would cost two hand-overs per stream, and
// every request a node answers comes on a stream of its own. The few bytes of a negotiation
// are little work for the swarm's thread.
asio::awaitable<void> negotiate_inbound(std::shared_ptr<SwarmState> state, std::shared_ptr<Connection> connection,
                                        std::unique_ptr<ByteStream> stream, std::vector<std::string> protocols,
                                        KeepAliveToken token) {
  auto negotiation = negotiate(*stream, protocols);
  auto chosen = co_await async::with_timeout(std::move(negotiation), state->config.negotiation_timeout);
  if (!chosen || !*chosen) {
    stream->reset();
    co_return;
  }
  if (state->stopped) co_return;
  state->push(Inbound{connection->id, std::make_unique<SwarmStream>(std::move(stream), std::move(**chosen),
                                                                    std::move(token))});
}

asio::awaitable<void> accept_streams(std::shared_ptr<SwarmState> state, std::shared_ptr<Connection> connection) {
  auto session = connection->session;
  for (;;) {
    auto stream = co_await session->accept_stream();
    if (!stream || state->stopped) break;
    if (state->behaviour == nullptr) continue;
    KeepAliveToken token(connection->streams);
    auto protocols = state->behaviour->inbound_protocols(connection->id);
    async::spawn_detached_apart(state->strand,
                                negotiate_inbound(state, connection, std::move(stream), std::move(protocols),
                                                  std::move(token)),
                                "inbound substream negotiation");
  }
  // The connection is over, whichever side ended it: the idle watch has nothing left to wait for.
  connection->idle_pause->cancel();
  if (!state->stopped) state->push(Ended{connection->id});
}

// Waits `pause`, or less when the connection ends meanwhile.
asio::awaitable<void> pause_idle_watch(Connection& connection, Clock::duration pause) {
  connection.idle_pause->expires_after(pause);
  co_await connection.idle_pause->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Closes the connection once it has had no counted substream and no behaviour that wants it
// for the idle time.
asio::awaitable<void> watch_idle(std::shared_ptr<SwarmState> state, std::shared_ptr<Connection> connection) {
  const auto limit = state->config.idle_connection_timeout;
  // Busy connections are looked at again after a quarter of the limit, so one that falls
  // idle closes no later than 1.25 limits after its last use.
  const auto recheck = std::max<Clock::duration>(limit / 4, std::chrono::milliseconds(1));
  auto idle_since = Clock::now();
  for (;;) {
    if (state->stopped || state->behaviour == nullptr || connection->closing || connection->session->is_closed()) {
      co_return;
    }
    const auto now = Clock::now();
    if (connection->streams->active.load() > 0 || state->behaviour->keep_alive(connection->id)) {
      idle_since = now;
      co_await pause_idle_watch(*connection, recheck);
      continue;
    }
    const auto last_stream = Clock::time_point(std::chrono::nanoseconds(connection->streams->changed_at_ns.load()));
    idle_since = std::max(idle_since, last_stream);
    if (now - idle_since >= limit) {
      logger()->debug("closing idle connection {} to {}", connection->id.debug(), connection->peer.to_string());
      connection->close();
      co_return;
    }
    co_await pause_idle_watch(*connection, std::min(recheck, idle_since + limit - now));
  }
}

}  // namespace

namespace {

// The addresses of one dial, a limited number at a time. The first connection to the right
// peer decides; one that proves another identity (or this node's own) only counts as that
// address's failure, so a stale address cannot end a dial that a later one would win.
struct DialRace {
  ConnectionId id;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  std::vector<std::optional<TransportError>> errors;  // per address
  std::optional<DialError> identity_failure;          // of the first address that proved another peer
  std::size_t started = 0;
  std::size_t pending = 0;
  UpgradeRole role = UpgradeRole::Initiator;
  bool decided = false;
};

void try_next_address(const std::shared_ptr<SwarmState>& state, const std::shared_ptr<DialRace>& race);

// A dial whose only address proved another peer ends with that; any other failure lists
// every address's error in the order given.
DialError race_failure(DialRace& race) {
  if (race.addresses.size() == 1 && race.identity_failure) return std::move(*race.identity_failure);
  std::vector<std::pair<Multiaddr, TransportError>> attempts;
  for (std::size_t i = 0; i < race.addresses.size(); ++i) {
    attempts.emplace_back(race.addresses[i], std::move(*race.errors[i]));
  }
  return transport_failure(std::move(attempts));
}

asio::awaitable<void> try_address(std::shared_ptr<SwarmState> state, std::shared_ptr<DialRace> race, std::size_t index) {
  const auto address = race->addresses[index];
  auto* transport = state->transport_for(address);
  auto trying = connect_and_upgrade(state, transport, address, race->role);
  auto attempt = co_await async::with_timeout(std::move(trying), state->config.upgrade_timeout);
  --race->pending;
  if (state->stopped || race->decided) {
    if (attempt && attempt->connection) attempt->connection->session->close();
    co_return;
  }
  if (attempt && attempt->connection) {
    auto& upgraded = *attempt->connection;
    const auto expected = address.peer_id() ? address.peer_id() : race->peer;
    const bool wrong_peer = expected && *expected != upgraded.remote_peer;
    if (!wrong_peer && upgraded.remote_peer != state->local_peer) {
      race->decided = true;
      auto connection = std::make_shared<Connection>();
      connection->id = race->id;
      connection->peer = std::move(upgraded.remote_peer);
      connection->endpoint = ConnectedPoint{Endpoint::Dialer, address, {}};
      connection->strand = std::move(attempt->strand);
      connection->session = std::move(upgraded.session);
      state->push(Established{std::move(connection)});
      co_return;
    }
    upgraded.session->close();
    DialError error;
    error.kind = wrong_peer ? DialError::Kind::WrongPeerId : DialError::Kind::LocalPeerId;
    error.obtained = upgraded.remote_peer;
    error.address = address;
    race->errors[index] = TransportError::other(address, error.display());
    if (!race->identity_failure) race->identity_failure = std::move(error);
  } else {
    race->errors[index] = attempt ? std::move(*attempt->error)
                                  : TransportError::other(address, "connection attempt timed out");
  }
  if (race->started < race->addresses.size()) {
    try_next_address(state, race);
    co_return;
  }
  if (race->pending > 0) co_return;
  race->decided = true;
  state->push(DialFailed{race->id, race->peer, race_failure(*race)});
}

void try_next_address(const std::shared_ptr<SwarmState>& state, const std::shared_ptr<DialRace>& race) {
  const auto index = race->started++;
  ++race->pending;
  async::spawn_detached(state->strand, try_address(state, race, index), "dial");
}

}  // namespace

void start_dial(const std::shared_ptr<SwarmState>& state, ConnectionId id, std::optional<PeerId> peer,
                std::vector<Multiaddr> addresses, Endpoint role) {
  auto race = std::make_shared<DialRace>();
  race->id = id;
  race->peer = std::move(peer);
  race->errors.resize(addresses.size());
  race->addresses = std::move(addresses);
  race->role = role == Endpoint::Dialer ? UpgradeRole::Initiator : UpgradeRole::Responder;
  const auto at_once = std::min(race->addresses.size(), std::max<std::size_t>(state->config.dial_concurrency_factor, 1));
  while (race->started < at_once) try_next_address(state, race);
}

asio::awaitable<void> run_listener(std::shared_ptr<SwarmState> state, ListenerId id,
                                   std::shared_ptr<Listener> listener) {
  for (;;) {
    auto event = co_await listener->next();
    if (state->stopped) co_return;
    if (auto* incoming = std::get_if<ListenerIncoming>(&event)) {
      const ConnectionId connection{state->next_connection++};
      state->push(Report{IncomingConnection{connection, incoming->connection.local_address,
                                            incoming->connection.remote_address}});
      async::spawn_detached(state->strand, run_incoming(state, connection, std::move(incoming->connection)),
                            "inbound connection upgrade");
      continue;
    }
    const bool done = std::holds_alternative<ListenerDone>(event);
    state->push(ListenerNews{id, std::move(event)});
    if (done) co_return;
  }
}

void start_connection_tasks(const std::shared_ptr<SwarmState>& state, const std::shared_ptr<Connection>& connection) {
  connection->idle_pause = std::make_unique<asio::steady_timer>(state->strand);
  async::spawn_detached(state->strand, accept_streams(state, connection), "substream acceptor");
  async::spawn_detached(state->strand, watch_idle(state, connection), "idle connection watch");
}

}  // namespace quibex::p2p::detail
