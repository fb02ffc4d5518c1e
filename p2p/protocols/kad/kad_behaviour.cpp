/*
 * Starts Kademlia queries as detached coroutines and passes swarm events on to them. A query call
 * creates a context, spawns a coroutine that works on the shared state, and returns the query's
 * id; poll hands out the events waiting in the state's queue. The coroutines hold the state by
 * shared pointer, so it can outlive the behaviour, whose destructor clears `alive` and cancels the
 * timers to end their waits. Attaching must come first, since it sets the context, store and table
 * that the queries use. One maintenance coroutine drives expiry, bootstrap and republication.
 */
#include "p2p/protocols/kad/kad_behaviour.hpp"

#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "p2p/protocols/kad/kad_queries.hpp"
#include "p2p/protocols/kad/kad_server.hpp"
#include "p2p/protocols/kad/kad_state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quibex::p2p::kad {

namespace asio = boost::asio;
using detail::QueryPtr;
using detail::State;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::kad");
  return instance;
}

// The context is shared because the spawned coroutine and the caller, which still has to read the
// id, both hold it.
QueryPtr new_query(State& state) { return std::make_shared<detail::QueryContext>(state.new_query()); }

// Bootstrapping is a closest-peers lookup of this node's own key; the final `true` sets it apart
// from get_closest_peers, which runs the same coroutine with `false`.
QueryId start_bootstrap(State& state) {
  auto query = new_query(state);
  async::spawn_detached(state.context->executor(),
                        detail::closest_peers_query(state.shared_from_this(), query, Key::from_peer(*state.local), true),
                        "kad bootstrap");
  return query->id;
}

// At most this many republication queries run at once, so that a full store does not start
// a thousand lookups in one go.
constexpr std::size_t kMaxRepublishQueries = 8;

// Shared by run_bounded and the jobs it starts. It is held by shared pointer because run_bounded
// returns once the last job is started, while jobs may still be running.
struct Runner {
  explicit Runner(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  std::size_t running = 0;
};

// Wraps one job so that its slot is given back even when it throws. Without the catch, a failed
// job would skip the decrement and take its slot out of use for the rest of the run.
asio::awaitable<void> run_job(std::shared_ptr<Runner> runner, asio::awaitable<void> job) {
  try {
    co_await std::move(job);
  } catch (const std::exception& e) {
    logger()->warn("kad republication failed: {}", log::escape(e.what()));
  }
  --runner->running;
  // Wakes run_bounded if it is waiting for a slot; with nobody waiting this does nothing.
  runner->timer.cancel();
}

// The jobs are coroutines that do not run until awaited, so holding them in a vector starts
// nothing. With 10 jobs, 8 start at once and the ninth waits until `running` has dropped to 7.
asio::awaitable<void> run_bounded(std::shared_ptr<State> state, std::vector<asio::awaitable<void>> jobs) {
  auto runner = std::make_shared<Runner>(state->context->executor());
  for (auto& job : jobs) {
    while (runner->running >= kMaxRepublishQueries) {
      // An expiry that is never reached means that only a cancel ends the wait. It is set before
      // each wait because setting it cancels waits already pending.
      runner->timer.expires_at(Clock::time_point::max());
      boost::system::error_code ignored;
      co_await runner->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      // Leaving here destroys the remaining jobs without having started them.
      if (!state->alive) co_return;
    }
    // Counted before the spawn, so that the decrement in run_job cannot come first and wrap the
    // unsigned count.
    ++runner->running;
    async::spawn_detached(state->context->executor(), run_job(runner, std::move(job)), "kad republish");
  }
}

// Puts the stored records again: those this node published (`own`, with a fresh expiry) or
// those it keeps for others.
void republish_records(State& state, bool own) {
  const auto now = Clock::now();
  std::vector<asio::awaitable<void>> jobs;
  for (auto record : state.store->records()) {
    // Expired records stay in the store until the next periodic sweep, so they can still turn up
    // here.
    if (record.is_expired(now)) continue;
    // A record without a publisher counts as somebody else's and goes out with the replication
    // run.
    const bool mine = record.publisher && *record.publisher == *state.local;
    if (mine != own) continue;
    // Only own records get a new expiry, in the store as well as in the copy sent out. Records
    // kept for others go out with the expiry they have, so replicating them does not prolong their
    // life.
    if (own && state.config.record_ttl) {
      record.expires = now + *state.config.record_ttl;
      (void)state.store->put(record);
    }
    jobs.push_back(detail::put_record_query(state.shared_from_this(), new_query(state), std::move(record),
                                            Quorum::one(), true));
  }
  if (jobs.empty()) return;
  async::spawn_detached(state.context->executor(), run_bounded(state.shared_from_this(), std::move(jobs)),
                        "kad republish records");
}

// Announces again each key this node provides, with its current addresses in place of those stored
// earlier. The store is updated too, so the local entry does not lapse while the announcements go
// on. Without a provider TTL the record keeps the expiry it had.
void republish_providers(State& state) {
  std::vector<asio::awaitable<void>> jobs;
  for (auto record : state.store->provided()) {
    if (state.config.provider_record_ttl) record.expires = Clock::now() + *state.config.provider_record_ttl;
    record.addresses = state.own_addresses();
    // Copied first, because the record is moved into the store while the query still needs the
    // key.
    Key key = record.key;
    (void)state.store->add_provider(std::move(record));
    jobs.push_back(detail::add_provider_query(state.shared_from_this(), new_query(state), std::move(key), true));
  }
  if (jobs.empty()) return;
  async::spawn_detached(state.context->executor(), run_bounded(state.shared_from_this(), std::move(jobs)),
                        "kad republish providers");
}

// The next time a periodic task is due, or never.
Clock::time_point first_due(Clock::time_point now, const std::optional<Config::Duration>& interval) {
  // The largest time point stands for "never": it does not win the minimum in maintain unless
  // nothing else is due, and its `now >= next` test stays false, so an absent interval is not
  // dereferenced there.
  return interval ? now + *interval : Clock::time_point::max();
}

// Expiry, periodic bootstrap and the republication of what this node stores and provides.
asio::awaitable<void> maintain(std::shared_ptr<State> state) {
  // The reference stays valid across suspensions because this coroutine holds the state by shared
  // pointer.
  const auto& config = state->config;
  const auto start = Clock::now();
  auto next_expiry = start + config.expiry_check_interval;
  auto next_bootstrap = first_due(start, config.periodic_bootstrap_interval);
  auto next_replication = first_due(start, config.record_replication_interval);
  auto next_publication = first_due(start, config.record_publication_interval);
  auto next_provider = first_due(start, config.provider_publication_interval);
  for (;;) {
    // One timer serves all five tasks by sleeping until the earliest is due. With the default
    // settings the first wake-up comes after one minute and runs only the expiry; the fifth minute
    // brings the first bootstrap.
    const auto due = std::min({next_expiry, next_bootstrap, next_replication, next_publication, next_provider});
    state->maintenance->expires_at(due);
    boost::system::error_code ignored;
    co_await state->maintenance->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // The wait's error is ignored, so a cancel by the destructor looks like a normal expiry; this
    // flag tells them apart.
    if (!state->alive) co_return;
    const auto now = Clock::now();
    // Expiry comes before republication, so a pass in which both are due does not go through
    // records that have just been dropped.
    if (now >= next_expiry) {
      state->store->remove_expired(now);
      // Counted from now and not from the missed due time, so a late wake-up does not cause a
      // burst of catch-up runs. The tasks below do the same.
      next_expiry = now + config.expiry_check_interval;
    }
    if (now >= next_bootstrap) {
      // With an empty table there is no peer to ask; the next attempt comes one interval later.
      if (state->table->size() > 0) (void)start_bootstrap(*state);
      next_bootstrap = now + *config.periodic_bootstrap_interval;
    }
    if (now >= next_replication) {
      republish_records(*state, false);
      next_replication = now + *config.record_replication_interval;
    }
    if (now >= next_publication) {
      republish_records(*state, true);
      next_publication = now + *config.record_publication_interval;
    }
    if (now >= next_provider) {
      republish_providers(*state);
      next_provider = now + *config.provider_publication_interval;
    }
  }
}

// Derives the mode from whether an external address is left, and reports only a real change: a
// second confirmed address causes no event, while losing the last one switches to client mode.
void update_mode(State& state) {
  const Mode mode = state.external_addresses.empty() ? Mode::Client : Mode::Server;
  if (mode == state.mode) return;
  state.mode = mode;
  logger()->debug("kad mode is now {}", debug(mode));
  state.report(Event(ModeChanged{mode}));
}

// Wakes the coroutines waiting for a connection to the peer.
void resolve_waiters(State& state, const PeerId& peer, std::optional<ConnectionId> connection) {
  auto it = state.waiters.find(peer);
  if (it == state.waiters.end()) return;
  for (auto& waiter : it->second) {
    // The outcome must be in place before the cancel wakes the coroutine that reads it. No
    // connection means that the dial failed.
    waiter->connection = connection;
    waiter->timer.cancel();
  }
  state.waiters.erase(it);
}

}  // namespace

Behaviour::Behaviour(Config config) : state_(std::make_shared<State>(std::move(config))) {
  // Lets the state start a bootstrap by itself. The state comes in as a parameter; capturing the
  // shared pointer would make the state own itself and never be freed.
  state_->start_bootstrap = [](State& state) { (void)start_bootstrap(state); };
}

Behaviour::~Behaviour() {
  // Cleared before the cancels, so that each woken coroutine sees it and stops. The maintenance
  // timer is null if the behaviour was never attached.
  state_->alive = false;
  if (state_->maintenance) state_->maintenance->cancel();
  for (auto& [peer, list] : state_->waiters) {
    for (auto& waiter : list) waiter->timer.cancel();
  }
  state_->waiters.clear();
}

QueryId Behaviour::get_closest_peers(Key key) {
  auto query = new_query(*state_);
  async::spawn_detached(state_->context->executor(), detail::closest_peers_query(state_, query, std::move(key), false),
                        "kad get_closest_peers");
  return query->id;
}

QueryId Behaviour::bootstrap() { return start_bootstrap(*state_); }

Result<QueryId, StoreError> Behaviour::put_record(Record record, Quorum quorum) {
  // Only missing fields are filled in: a publisher or expiry set by the caller is kept.
  if (!record.publisher) record.publisher = *state_->local;
  if (!record.expires && state_->config.record_ttl) record.expires = Clock::now() + *state_->config.record_ttl;
  // Storing comes before the query is created, so a refusal uses up no query id and starts no
  // traffic. The store gets a copy, as the query needs the record too.
  auto stored = state_->store->put(record);
  if (!stored) return fail(stored.error());
  auto query = new_query(*state_);
  async::spawn_detached(state_->context->executor(),
                        detail::put_record_query(state_, query, std::move(record), quorum, false), "kad put_record");
  return query->id;
}

QueryId Behaviour::get_record(Key key) {
  // A local hit contacts no peer. It gives two events under one id: the record, with no peer named
  // as its source, then a finishing event marked as the last.
  if (auto local = state_->store->get(key)) {
    // Found at once: one record is all a get asks for.
    auto query = new_query(*state_);
    state_->progress(*query, GetRecordResult{GetRecordOk(FoundRecord{PeerRecord{std::nullopt, std::move(*local)}})},
                     false);
    state_->progress(*query, GetRecordResult{GetRecordOk(FinishedWithNoAdditionalRecord{})}, true);
    return query->id;
  }
  auto query = new_query(*state_);
  async::spawn_detached(state_->context->executor(), detail::get_record_query(state_, query, std::move(key)),
                        "kad get_record");
  return query->id;
}

Result<QueryId, StoreError> Behaviour::start_providing(Key key) {
  std::optional<Clock::time_point> expires;
  if (state_->config.provider_record_ttl) expires = Clock::now() + *state_->config.provider_record_ttl;
  // The expiry is left empty when no provider TTL is set. The key is copied here because the query
  // takes it afterwards.
  auto added = state_->store->add_provider(ProviderRecord{key, *state_->local, expires, state_->own_addresses()});
  if (!added) return fail(added.error());
  auto query = new_query(*state_);
  async::spawn_detached(state_->context->executor(), detail::add_provider_query(state_, query, std::move(key), false),
                        "kad start_providing");
  return query->id;
}

QueryId Behaviour::get_providers(Key key) {
  auto query = new_query(*state_);
  async::spawn_detached(state_->context->executor(), detail::get_providers_query(state_, query, std::move(key)),
                        "kad get_providers");
  return query->id;
}

void Behaviour::add_address(const PeerId& peer, const Multiaddr& address) { state_->add_to_table(peer, address); }

Mode Behaviour::mode() const { return state_->mode; }

MemoryStore& Behaviour::store() { return *state_->store; }

const RoutingTable& Behaviour::routing_table() const { return *state_->table; }

void Behaviour::attach(SwarmContext& context) {
  auto& state = *state_;
  state.context = &context;
  state.local = context.local_peer_id();
  state.store.emplace(context.local_peer_id(), state.config.store);
  state.table.emplace(context.local_peer_id(), state.config.replication_factor);
  state.external_addresses = context.external_addresses();
  // Set directly and not through update_mode, so the starting mode is not reported as a change.
  state.mode = state.external_addresses.empty() ? Mode::Client : Mode::Server;
  state.maintenance = std::make_unique<asio::steady_timer>(context.executor());
  // Spawned last, since the maintenance coroutine relies on the timer, store and table set up
  // above.
  async::spawn_detached(context.executor(), maintain(state_), "kad maintenance");
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  auto& state = *state_;
  if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
    // Recorded before the waiters are woken, so that a query resuming with this connection id
    // finds its entry.
    state.connections[established->connection] = detail::ConnectionInfo{established->peer, established->endpoint, 0};
    resolve_waiters(state, established->peer, established->connection);
  } else if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
    state.connections.erase(closed->connection);
  } else if (const auto* failed = std::get_if<OutgoingConnectionError>(&event)) {
    // Waiters are filed by peer, so a failed dial to an unnamed peer concerns none of them.
    if (!failed->peer) return;
    if (failed->error.kind != DialError::Kind::DialPeerConditionFalse) {
      resolve_waiters(state, *failed->peer, std::nullopt);
      return;
    }
    // Refused because the peer is connected already (the waiters are served by that
    // connection) or because another dial is under way (they wait for its outcome).
    auto existing = state.context->connections_to(*failed->peer);
    if (!existing.empty()) resolve_waiters(state, *failed->peer, existing.front());
  } else if (const auto* confirmed = std::get_if<ExternalAddrConfirmed>(&event)) {
    auto& list = state.external_addresses;
    if (std::find(list.begin(), list.end(), confirmed->address) == list.end()) list.push_back(confirmed->address);
    update_mode(state);
  } else if (const auto* expired = std::get_if<ExternalAddrExpired>(&event)) {
    std::erase(state.external_addresses, expired->address);
    update_mode(state);
  }
}

Result<std::vector<Multiaddr>, ConnectionDenied> Behaviour::extra_dial_addresses(
    ConnectionId /*connection*/, const std::optional<PeerId>& peer, std::span<const Multiaddr> /*addresses*/,
    Endpoint /*role*/) {
  // Before attaching there is no table to look in, and without a peer there is nothing to look up.
  if (!peer || !state_->table) return std::vector<Multiaddr>{};
  return state_->known_addresses(*peer);
}

std::vector<std::string> Behaviour::inbound_protocols(ConnectionId /*connection*/) const {
  // A client offers no protocol, so that peers do not send it requests.
  if (state_->mode == Mode::Client) return {};
  return {state_->config.protocol};
}

void Behaviour::on_inbound_stream(InboundStream stream) {
  // The mode can change after the protocol was offered, so a stream may still arrive in client
  // mode; it is reset unanswered.
  if (state_->mode == Mode::Client) {
    stream.stream->reset();
    return;
  }
  async::spawn_detached(state_->context->executor(), detail::serve(state_, std::move(stream)), "kad answer");
}

bool Behaviour::keep_alive(ConnectionId connection) const {
  // Only a connection with requests outstanding is held open; idle or unknown ones are not.
  auto it = state_->connections.find(connection);
  return it != state_->connections.end() && it->second.outstanding > 0;
}

PollResult<Event> Behaviour::poll() {
  return poll_queue<Event>(state_->queue);
}

}  // namespace quibex::p2p::kad
