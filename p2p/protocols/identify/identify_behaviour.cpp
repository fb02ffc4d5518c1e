/*
 * Runs the identify exchanges as detached coroutines that share one State. A new connection starts
 * a loop that asks, hands the answer to State and sleeps; an inbound stream starts an answer or
 * the reading of a push, and a change of our addresses starts pushes. Results go into State's
 * queue as events or swarm actions, which poll hands out. attach must come before the first swarm
 * event or stream, since the work reaches the swarm through the context it sets. The coroutines
 * can outlive the behaviour, so after a wait they look at the `alive` and `closed` flags before
 * they go on.
 */
#include "p2p/protocols/identify/identify_behaviour.hpp"

#include "common/async/spawn.hpp"
#include "common/async/time.hpp"
#include "common/log.hpp"
#include "p2p/core/address_book.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/protocols/identify/identify_codec.hpp"
#include "p2p/protocols/identify/observed_address.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quibex::p2p::identify {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::identify");
  return instance;
}

// What the behaviour knows of one established connection.
struct Connection {
  Connection(PeerId p, ConnectedPoint e, asio::any_io_executor executor)
      : peer(std::move(p)), endpoint(std::move(e)), pause(std::move(executor)) {}

  PeerId peer;
  ConnectedPoint endpoint;
  // Cancelled when the connection closes or the behaviour goes away, so that the sleeping loop
  // wakes and ends.
  asio::steady_timer pause;  // between two questions
  // Coroutines may hold this entry after it has left the map; the flag tells them to stop.
  bool closed = false;
  bool asking = false;  // a question is under way: keep the connection for its answer
  bool push_due = false;  // our addresses changed; one push carries every change made before it is written
};

struct AskFailure {
  std::string text;
  bool connection_gone = false;  // not worth reporting: the connection is closing anyway
};

// The address without its trailing /p2p/ part: the remote knows who it is.
Multiaddr without_peer(Multiaddr address) {
  // Only the tail is cut: /ip4/.../tcp/4001/p2p/X loses its last part, while a /p2p/ part with
  // others after it, such as a relay's, stays.
  std::vector<Component> components = address.components();
  while (!components.empty() && components.back().protocol() == Protocol::P2p) components.pop_back();
  return Multiaddr(std::move(components));
}

// "60s", or "250ms" for limits that are not whole seconds.
std::string duration_text(async::Duration duration) {
  // The cast cuts off fractions of a millisecond; 60000 ms gives "60s" and 1500 ms gives "1500ms".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

namespace detail {

// Owned jointly by the behaviour and its coroutines, so it lives until the last of them lets go.
struct State {
  // The cache size is read from the member, as `c` has been moved from; `config` must therefore
  // stay declared before `cache`.
  explicit State(Config c) : config(std::move(c)), cache(AddressBook::Limits{.peers = config.cache_size}) {}

  Config config;
  // Not owned, and null until attach.
  SwarmContext* context = nullptr;
  bool alive = true;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>> connections;
  std::unordered_map<PeerId, Info> last_info;  // of connected peers
  AddressBook cache;
  std::deque<std::variant<Event, SwarmAction>> queue;

  // Built in place in the queue: moving the whole variant again trips GCC's uninitialized-use check.
  void report(Event event) {
    // Queued before the wake, so that a poll which follows finds the entry.
    queue.emplace_back(std::in_place_index<0>, std::move(event));
    context->wake();
  }
  void report(SwarmAction action) {
    queue.emplace_back(std::in_place_index<1>, std::move(action));
    context->wake();
  }

  void report_error(const PeerId& peer, ConnectionId connection, std::string text) {
    logger()->debug("identify with {} on {} failed: {}", peer.to_string(), connection.debug(), log::escape(text));
    report(Event(Error{peer, connection, std::move(text)}));
  }

  // Null once the connection has closed. The shared pointer keeps an entry usable for its holder
  // even after it is erased from the map.
  std::shared_ptr<Connection> find(ConnectionId connection) const {
    auto it = connections.find(connection);
    return it == connections.end() ? nullptr : it->second;
  }

  // What we say of ourselves to the remote at the other end of `connection`.
  Info local_info(ConnectionId connection) const {
    Info info;
    info.public_key = context->local_public_key().encode_protobuf();
    info.protocol_version = config.protocol_version;
    info.agent_version = config.agent_version;
    info.listen_addrs = context->listen_addresses();
    // An external address that is already in the list is not sent twice.
    for (auto& address : context->external_addresses()) {
      if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), address) == info.listen_addrs.end()) {
        info.listen_addrs.push_back(std::move(address));
      }
    }
    info.protocols = context->supported_protocols();
    // Tells the remote where we see it from; left out when the connection is already gone or has
    // no remote address.
    if (auto entry = find(connection); entry && !entry->endpoint.remote_address.empty()) {
      info.observed_addr = without_peer(entry->endpoint.remote_address);
    }
    return info;
  }

  // A message from the remote of `connection` arrived: an answer (`pushed` false), which must
  // be complete, or a push, which updates what we knew.
  void take(const PeerId& peer, ConnectionId connection, const InfoUpdate& update, bool pushed) {
    // The key must derive the id of the peer the message came from, or the whole message is
    // refused before anything is stored. A push may leave the key out, since it need only carry
    // what changed.
    if (update.public_key) {
      const auto derived = PeerId::from_encoded_public_key(*update.public_key);
      if (derived != peer) {
        report_error(peer, connection,
                     "public key does not match the peer id: it derives " + derived.to_string() + ", expected " +
                         peer.to_string());
        return;
      }
    } else if (!pushed) {
      report_error(peer, connection, "identify message without a public key");
      return;
    }

    Info base;
    // A push is laid over the last known info: one that carries only protocols keeps the known
    // agent version. An answer starts from an empty Info, so whatever it leaves out is forgotten.
    if (auto it = last_info.find(peer); pushed && it != last_info.end()) base = it->second;
    Info info = update.applied_to(std::move(base));
    // The entry is erased when the peer's last connection closes, so a message handled after that
    // must not put it back.
    if (!context->connections_to(peer).empty()) last_info[peer] = info;
    // Unlike last_info, this is not cleared on disconnect: extra_dial_addresses needs it for peers
    // we have lost.
    cache.replace(peer, info.listen_addrs);
    logger()->debug("identified {}: {} ({} addresses, {} protocols)", peer.to_string(),
                    log::escape(info.agent_version), info.listen_addrs.size(), info.protocols.size());
    report(Event(Received{peer, connection, info}));

    // Judging the observed address takes our role on the connection, so this step is skipped once
    // the connection is gone; Received has been reported by then.
    auto entry = find(connection);
    if (!update.observed_addr || !entry) return;
    for (auto& candidate : external_candidates(*update.observed_addr, entry->endpoint.role, context->listen_addresses())) {
      report(SwarmAction(NewExternalAddrCandidate{std::move(candidate)}));
    }
  }
};

}  // namespace detail

namespace {

using detail::State;

// Opens an identify stream and reads the remote's answer.
asio::awaitable<Result<InfoUpdate, AskFailure>> request(SwarmContext* context, ConnectionId connection) {
  std::vector<std::string> protocols{kProtocol};
  auto opened = co_await context->open_stream(connection, std::move(protocols));
  if (!opened) {
    // Marked apart so that ask_repeatedly does not report an Error for it.
    const bool gone = opened.error().kind == OpenStreamError::Kind::ConnectionClosed;
    co_return fail(AskFailure{"failed to open an identify stream: " + opened.error().debug(), gone});
  }
  std::unique_ptr<SwarmStream> stream = std::move(opened).value();
  // We have nothing to say: the remote may send its answer and close.
  co_await stream->close_write();
  auto update = co_await read_info(*stream);
  co_return update;
}

// Turns a timeout or an exception into the text of an AskFailure. request throws when the stream
// breaks or a message is malformed; catching that here lets the loop in ask_repeatedly carry on
// and ask again after the pause.
asio::awaitable<Result<InfoUpdate, AskFailure>> ask(SwarmContext* context, ConnectionId connection,
                                                    async::Duration limit) {
  try {
    auto outcome = co_await async::with_timeout(request(context, connection), limit);
    if (!outcome) co_return fail(AskFailure{"identify timed out after " + duration_text(limit)});
    co_return std::move(*outcome);
  } catch (const IoException& e) {
    co_return fail(AskFailure{e.error().display()});
  } catch (const std::exception& e) {
    co_return fail(AskFailure{e.what()});
  }
}

// One loop runs for each connection. The pause starts when an outcome is in, so with an interval
// of 5 minutes and an exchange of 2 seconds, questions start 5 minutes and 2 seconds apart. The
// shared pointers keep the state and the entry valid across the waits.
asio::awaitable<void> ask_repeatedly(std::shared_ptr<State> state, ConnectionId connection,
                                     std::shared_ptr<Connection> entry) {
  for (;;) {
    // keep_alive returns true while this is set; it is cleared on failure too, so the pause does
    // not hold the connection.
    entry->asking = true;
    auto outcome = co_await ask(state->context, connection, state->config.timeout);
    // The behaviour may have been destroyed or the connection closed during the wait; neither the
    // context nor the outcome may be used then.
    if (!state->alive || entry->closed) co_return;
    entry->asking = false;
    if (outcome) {
      state->take(entry->peer, connection, *outcome, false);
    } else if (!outcome.error().connection_gone) {
      state->report_error(entry->peer, connection, std::move(outcome.error().text));
    }

    entry->pause.expires_after(state->config.interval);
    // Cancelling the timer completes the wait with an error code instead of an exception; the
    // flags, not the code, decide whether to go on.
    boost::system::error_code ignored;
    co_await entry->pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!state->alive || entry->closed) co_return;
  }
}

// Owns the stream and the bytes, so both last until the writes are done. Closing the write side
// ends the answer, as the reader takes messages until then.
asio::awaitable<void> send_answer(std::unique_ptr<SwarmStream> stream, std::vector<std::uint8_t> framed) {
  co_await stream->write_all(framed);
  co_await stream->close_write();
}

asio::awaitable<void> answer(std::shared_ptr<State> state, InboundStream inbound, std::vector<std::uint8_t> framed) {
  std::optional<std::string> error;
  const auto limit = state->config.timeout;
  try {
    // Only the stream is moved out of `inbound`; its peer and connection are still needed for the
    // event.
    const bool done = co_await async::with_timeout(send_answer(std::move(inbound.stream), std::move(framed)), limit);
    if (!done) error = "identify answer timed out after " + duration_text(limit);
  } catch (const IoException& e) {
    error = e.error().display();
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Reporting wakes the context, which must not be touched once the behaviour is gone. A closed
  // connection does not matter here: the outcome is reported all the same.
  if (!state->alive) co_return;
  if (error) {
    state->report_error(inbound.peer, inbound.connection, std::move(*error));
  } else {
    state->report(Event(Sent{inbound.peer, inbound.connection}));
  }
}

asio::awaitable<void> receive_push(std::shared_ptr<State> state, InboundStream inbound) {
  std::optional<InfoUpdate> update;
  std::string error;
  const auto limit = state->config.timeout;
  // Looked up before the wait, because a connection that closes meanwhile leaves the map, and only
  // the entry can still tell that it closed.
  const auto entry = state->find(inbound.connection);
  try {
    auto read = co_await async::with_timeout(read_info(*inbound.stream), limit);
    if (read) {
      update = std::move(*read);
    } else {
      error = "identify push timed out after " + duration_text(limit);
    }
  } catch (const IoException& e) {
    error = e.error().display();
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The stream is let go before the outcome is handled, whether the read worked or not.
  inbound.stream.reset();
  if (!state->alive) co_return;
  if (entry && entry->closed) co_return;
  if (update) {
    state->take(inbound.peer, inbound.connection, *update, true);
  } else {
    state->report_error(inbound.peer, inbound.connection, std::move(error));
  }
}

asio::awaitable<void> send_push(SwarmContext* context, ConnectionId connection, std::vector<std::uint8_t> framed) {
  std::vector<std::string> protocols{kPushProtocol};
  auto opened = co_await context->open_stream(connection, std::move(protocols));
  // Thrown rather than returned, so that push reports it the same way as a failed write.
  if (!opened) throw std::runtime_error("failed to open an identify push stream: " + opened.error().debug());
  std::unique_ptr<SwarmStream> stream = std::move(opened).value();
  co_await stream->write_all(framed);
  co_await stream->close_write();
}

asio::awaitable<void> push(std::shared_ptr<State> state, ConnectionId connection, std::shared_ptr<Connection> entry) {
  // The connection may have closed between the spawn and the start of this coroutine.
  if (!state->alive || entry->closed) co_return;
  // Cleared before the addresses are gathered, with no wait in between. Earlier changes are in
  // this message, and a change during the write sets the flag again and gets its own push. Cleared
  // after the write, the flag would make push_to_identified_peers skip that change.
  entry->push_due = false;
  auto info = state->local_info(connection);
  auto framed = frame_message(info);
  std::optional<std::string> error;
  const auto limit = state->config.timeout;
  try {
    const bool done = co_await async::with_timeout(send_push(state->context, connection, std::move(framed)), limit);
    if (!done) error = "identify push timed out after " + duration_text(limit);
  } catch (const IoException& e) {
    error = e.error().display();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!state->alive || entry->closed) co_return;
  if (error) {
    state->report_error(entry->peer, connection, std::move(*error));
    co_return;
  }
  // The event carries the same info that was framed, even if our addresses have changed since.
  state->report(Event(Pushed{entry->peer, connection, std::move(info)}));
}

bool takes_pushes(const Info& info) {
  return std::find(info.protocols.begin(), info.protocols.end(), kPushProtocol) != info.protocols.end();
}

// Our listen or external addresses changed.
bool changes_our_addresses(const FromSwarm& event) {
  return std::holds_alternative<NewListenAddr>(event) || std::holds_alternative<ExpiredListenAddr>(event) ||
         std::holds_alternative<ExternalAddrConfirmed>(event) || std::holds_alternative<ExternalAddrExpired>(event);
}

}  // namespace

Behaviour::Behaviour(Config config) : state_(std::make_shared<State>(std::move(config))) {}

// Running coroutines are told to stop, not waited for. The flags are set before each timer is
// cancelled, so a loop that wakes finds them and ends.
Behaviour::~Behaviour() {
  state_->alive = false;
  for (auto& [id, entry] : state_->connections) {
    entry->closed = true;
    entry->pause.cancel();
  }
}

void Behaviour::attach(SwarmContext& context) { state_->context = &context; }

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
    auto entry = std::make_shared<Connection>(established->peer, established->endpoint, state_->context->executor());
    // Recorded before the loop is spawned, so that keep_alive and take can find the connection
    // from the first question on.
    state_->connections[established->connection] = entry;
    async::spawn_detached(state_->context->executor(), ask_repeatedly(state_, established->connection, entry),
                          "identify request");
  } else if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
    if (auto it = state_->connections.find(closed->connection); it != state_->connections.end()) {
      // Set before the entry leaves the map, since the asking loop or a push may still hold it.
      it->second->closed = true;
      it->second->pause.cancel();
      state_->connections.erase(it);
    }
    // What we know of a peer lasts as long as its last connection: with two open, the first close
    // leaves 1 and keeps the info, the second leaves 0 and drops it.
    if (closed->num_established == 0) state_->last_info.erase(closed->peer);
  } else if (changes_our_addresses(event)) {
    push_to_identified_peers();
  }
}

// Every identified remote that takes pushes hears of the change at once rather than at its next
// question, minutes away: a new relayed address is how peers behind NAT become reachable.
void Behaviour::push_to_identified_peers() {
  for (const auto& [connection, entry] : state_->connections) {
    auto known = state_->last_info.find(entry->peer);
    // A push that is due but not begun will carry this change as well, so two quick changes cost
    // one push per connection. Peers that have not been identified, or do not list the push
    // protocol, are passed over.
    if (entry->push_due || known == state_->last_info.end() || !takes_pushes(known->second)) continue;
    entry->push_due = true;
    async::spawn_detached(state_->context->executor(), push(state_, connection, entry), "identify push");
  }
}

Result<std::vector<Multiaddr>, ConnectionDenied> Behaviour::extra_dial_addresses(
    ConnectionId /*connection*/, const std::optional<PeerId>& peer, std::span<const Multiaddr> /*addresses*/,
    Endpoint /*role*/) {
  // A dial by address alone names no peer to look up, so it gets no extra addresses.
  if (!peer) return std::vector<Multiaddr>{};
  return state_->cache.addresses(*peer);
}

std::vector<std::string> Behaviour::inbound_protocols(ConnectionId /*connection*/) const {
  return {kProtocol, kPushProtocol};
}

void Behaviour::on_inbound_stream(InboundStream stream) {
  const auto executor = state_->context->executor();
  if (stream.stream->protocol() == kProtocol) {
    // Gathered now and not in the coroutine, so the answer tells what held when the question came
    // in.
    auto framed = frame_message(state_->local_info(stream.connection));
    async::spawn_detached(executor, answer(state_, std::move(stream), std::move(framed)), "identify answer");
  } else if (stream.stream->protocol() == kPushProtocol) {
    async::spawn_detached(executor, receive_push(state_, std::move(stream)), "identify push");
  }
}

// Only our own question holds a connection open; answers and pushes do not. An unknown connection
// gives false.
bool Behaviour::keep_alive(ConnectionId connection) const {
  auto entry = state_->find(connection);
  return entry && entry->asking;
}

PollResult<Event> Behaviour::poll() {
  return poll_queue<Event>(state_->queue);
}

}  // namespace quibex::p2p::identify
