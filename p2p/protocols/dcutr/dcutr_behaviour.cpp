/*
 * Upgrades relayed connections to direct ones by driving hole-punch rounds from swarm events. A
 * relayed connection we accepted starts an exchange coroutine, while one we dialled waits for the
 * remote's stream; either way the exchange ends in State::conclude, which dials the addresses
 * received. The swarm later names that dial's id as established or failed, and the result is
 * queued as an event or leads to another round. The coroutines share State with Behaviour and can
 * outlive it, so they test alive after waiting. attach must come before events and streams, since
 * both need the context.
 */
#include "p2p/protocols/dcutr/dcutr_behaviour.hpp"

#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "p2p/core/exchange_within.hpp"
#include "p2p/protocols/dcutr/dcutr_codec.hpp"
#include "p2p/protocols/dcutr/hole_punch.hpp"
#include "p2p/protocols/observed_addresses.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

namespace quibex::p2p::dcutr {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::dcutr");
  return instance;
}

// The limit on one exchange over the relayed connection.
constexpr auto kExchangeTimeout = std::chrono::seconds(10);
// Observed addresses remembered as candidates, the oldest forgotten first.
constexpr std::size_t kMaxCandidates = 20;

// Kept under the relayed connection's id until that closes. The attempts add up over rounds, so
// the limit holds for the connection as a whole and not for one exchange.
struct RelayedConnection {
  PeerId peer;
  std::uint8_t attempts = 0;  // direct dials made for it
  bool busy = false;          // an exchange or a dial is under way
};

// Ties a direct dial to the relayed connection it was made for. The attempt number is copied
// because the relayed entry may have gone by the time the outcome is known.
struct DirectDial {
  ConnectionId relayed;
  PeerId peer;
  std::uint8_t attempt = 0;
};

}  // namespace

namespace detail {

struct State : std::enable_shared_from_this<State> {
  explicit State(PeerId local_peer) : local(std::move(local_peer)) {}

  PeerId local;
  SwarmContext* context = nullptr;
  // Cleared by the Behaviour's destructor; a coroutine that resumes later sees it and leaves
  // without touching the context.
  bool alive = true;
  std::unordered_map<ConnectionId, RelayedConnection> relayed;
  std::unordered_map<ConnectionId, DirectDial> dials;  // by the id of the direct connection
  ObservedAddresses observed{kMaxCandidates};
  std::deque<Behaviour::Event> queue;

  // Logs before queueing, since the push moves both arguments away, then wakes the swarm so that
  // the new event gets polled.
  void report(PeerId peer, Result<ConnectionId, Error> result) {
    if (result) {
      logger()->debug("direct connection to {} established: {}", peer.to_string(), result->debug());
    } else {
      logger()->debug("hole punch to {} failed: {}", peer.to_string(), log::escape(result.error().display()));
    }
    queue.push_back(Behaviour::Event{std::move(peer), std::move(result)});
    context->wake();
  }

  void add_observed(const Multiaddr& address) { observed.add(address); }

  // What we offer the remote: observed addresses, newest first, then the external ones.
  std::vector<Multiaddr> candidates() const {
    const auto external = context->external_addresses();
    return observed.direct_with({&external});
  }

  void set_busy(ConnectionId connection, bool busy) {
    if (auto it = relayed.find(connection); it != relayed.end()) it->second.busy = busy;
  }

  void start(ConnectionId connection);
  // After an exchange: dial the remote's addresses, or report why there are none.
  void conclude(ConnectionId connection, const PeerId& peer, Result<Punch, std::string> exchanged, Error::Kind failure,
                Endpoint role) {
    // A failed exchange is final and reported at once; only failed dials lead to another round.
    // The caller picks the kind: Outbound for an exchange we started, Inbound for one the remote
    // started.
    if (!exchanged) {
      set_busy(connection, false);
      report(peer, fail(Error{failure, 0, std::move(exchanged).error()}));
      return;
    }
    dial(connection, peer, std::move(exchanged->remote_addresses), role);
  }
  void dial(ConnectionId connection, const PeerId& peer, std::vector<Multiaddr> addresses, Endpoint role);
  void dial_failed(const DirectDial& dial);
};

namespace {

// One exchange within the time limit; its failure as text.
asio::awaitable<Result<Punch, std::string>> guarded(asio::awaitable<Punch> exchange) {
  return exchange_within(std::move(exchange), kExchangeTimeout, "timed out");
}

// Throws when the stream cannot be opened, so that a failed open takes the same path as a failed
// exchange and guarded returns it as text. Opening, exchange and closing share the one time limit.
asio::awaitable<Punch> open_and_initiate(SwarmContext* context, ConnectionId connection, std::vector<Multiaddr> ours) {
  std::vector<std::string> protocols{kProtocol};
  auto opened = co_await context->open_stream(connection, std::move(protocols));
  if (!opened) throw std::runtime_error("failed to open a dcutr stream: " + opened.error().debug());
  std::unique_ptr<SwarmStream> stream = std::move(opened).value();
  auto punch = co_await initiate(*stream, std::move(ours));
  co_await stream->close_write();
  co_return punch;
}

asio::awaitable<void> run_initiator(std::shared_ptr<State> state, ConnectionId connection, PeerId peer,
                                    std::vector<Multiaddr> ours) {
  auto outcome = co_await guarded(open_and_initiate(state->context, connection, std::move(ours)));
  if (!state->alive) co_return;
  // We take the listener's part in the security handshake, so that a simultaneous open, where
  // both sides believe they dialled, still has one initiator.
  state->conclude(connection, peer, std::move(outcome), Error::Kind::Outbound, Endpoint::Listener);
}

asio::awaitable<Punch> answer_then_close(std::unique_ptr<SwarmStream> stream, std::vector<Multiaddr> ours) {
  auto punch = co_await respond(*stream, std::move(ours));
  co_await stream->close_write();
  co_return punch;
}

asio::awaitable<void> run_responder(std::shared_ptr<State> state, InboundStream inbound, std::vector<Multiaddr> ours) {
  const PeerId peer = inbound.peer;
  const ConnectionId connection = inbound.connection;
  auto outcome = co_await guarded(answer_then_close(std::move(inbound.stream), std::move(ours)));
  if (!state->alive) co_return;
  // The counterpart of the initiator's choice: it takes the listener's part, so we take the
  // dialer's, and the two direct dials agree on who is who.
  state->conclude(connection, peer, std::move(outcome), Error::Kind::Inbound, Endpoint::Dialer);
}

}  // namespace

// Runs for the first round and again after a failed dial, so the candidates are gathered afresh
// and may include addresses observed since. Setting busy before spawning keeps the relayed
// connection open while the exchange runs.
void State::start(ConnectionId connection) {
  const auto it = relayed.find(connection);
  if (it == relayed.end()) return;
  auto ours = candidates();
  if (ours.empty()) {
    // Nothing to offer: the remote could not reach us directly anyway.
    logger()->debug("no address candidates: no hole punch to {}", it->second.peer.to_string());
    it->second.busy = false;
    return;
  }
  it->second.busy = true;
  async::spawn_detached(context->executor(), run_initiator(shared_from_this(), connection, it->second.peer, std::move(ours)),
                        "dcutr initiator");
}

// Counts the attempt before dialling, so a refused dial uses one up just like a failed one. If the
// relayed connection has closed, the dial is still made and counts as attempt 1.
void State::dial(ConnectionId connection, const PeerId& peer, std::vector<Multiaddr> addresses, Endpoint role) {
  DirectDial direct{connection, peer, 1};
  if (auto it = relayed.find(connection); it != relayed.end()) {
    direct.attempt = ++it->second.attempts;
    it->second.busy = true;
  }
  DialOpts opts;
  opts.peer = peer;
  opts.addresses = std::move(addresses);
  // The relayed connection already links us to this peer, so a dial conditional on being
  // disconnected would be turned down. Only the swapped addresses are to be tried, without others
  // known for the peer.
  opts.condition = PeerCondition::Always;
  opts.extend_addresses = false;
  opts.role = role;
  auto started = context->dial(std::move(opts));
  if (!started) {
    logger()->debug("direct dial of {} refused: {}", peer.to_string(), started.error().debug());
    dial_failed(direct);
    return;
  }
  dials.emplace(*started, std::move(direct));
}

// With a limit of 3, failed attempts 1 and 2 each lead back to start, and attempt 3 is reported as
// AttemptsExceeded. Once the relayed connection is gone there is no further round either, because
// an exchange needs it.
void State::dial_failed(const DirectDial& dial) {
  const auto it = relayed.find(dial.relayed);
  if (it != relayed.end() && dial.attempt < kMaxAttempts) {
    // Another round over the relayed connection, this time with us setting the pace.
    start(dial.relayed);
    return;
  }
  set_busy(dial.relayed, false);
  report(dial.peer, fail(Error{Error::Kind::AttemptsExceeded, dial.attempt, {}}));
}

}  // namespace detail

Behaviour::Behaviour(PeerId local) : state_(std::make_shared<detail::State>(std::move(local))) {}

Behaviour::~Behaviour() { state_->alive = false; }

void Behaviour::attach(SwarmContext& context) { state_->context = &context; }

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
    // A connection dialled for a punch is settled first and goes no further, so it is not taken
    // for a new relayed one. The record is moved out before the erase, which invalidates the
    // iterator.
    if (const auto it = state_->dials.find(established->connection); it != state_->dials.end()) {
      const auto direct = std::move(it->second);
      state_->dials.erase(it);
      state_->set_busy(direct.relayed, false);
      state_->report(direct.peer, established->connection);
      return;
    }
    if (!established->endpoint.remote_address.is_relayed()) return;
    state_->relayed.emplace(established->connection, RelayedConnection{established->peer});
    // The side that accepted the relayed connection is the one that starts.
    if (!established->endpoint.is_dialer()) state_->start(established->connection);
  } else if (const auto* failed = std::get_if<OutgoingConnectionError>(&event)) {
    if (const auto it = state_->dials.find(failed->connection); it != state_->dials.end()) {
      const auto direct = std::move(it->second);
      state_->dials.erase(it);
      logger()->debug("direct dial of {} failed: {}", direct.peer.to_string(), log::escape(failed->error.display()));
      state_->dial_failed(direct);
    }
  } else if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
    state_->relayed.erase(closed->connection);
  } else if (const auto* candidate = std::get_if<NewExternalAddrCandidate>(&event)) {
    state_->add_observed(candidate->address);
  }
}

std::vector<std::string> Behaviour::inbound_protocols(ConnectionId connection) const {
  // Only a relayed connection has anything to upgrade.
  if (connection == ConnectionId{} || state_->relayed.contains(connection)) return {kProtocol};
  return {};
}

void Behaviour::on_inbound_stream(InboundStream stream) {
  auto ours = state_->candidates();
  if (ours.empty()) {
    logger()->debug("no address candidates: not answering the hole punch of {}", stream.peer.to_string());
    stream.stream->reset();
    return;
  }
  state_->set_busy(stream.connection, true);
  async::spawn_detached(state_->context->executor(), detail::run_responder(state_, std::move(stream), std::move(ours)),
                        "dcutr responder");
}

// Holds a relayed connection open just while a round is in progress. A retry leaves the mark set,
// so the connection is not released between rounds.
bool Behaviour::keep_alive(ConnectionId connection) const {
  const auto it = state_->relayed.find(connection);
  return it != state_->relayed.end() && it->second.busy;
}

PollResult<Behaviour::Event> Behaviour::poll() {
  return poll_queue<Event>(state_->queue);
}

}  // namespace quibex::p2p::dcutr
