/*
 * Pings every connection at intervals and echoes the pings of others. An established connection
 * starts `ping_repeatedly`, whose results are queued in the shared state and handed out by `poll`;
 * an inbound stream starts `echo` on the connection's own executor. Both coroutines hold the state
 * and the connection entry by shared pointer, so they may outlive the behaviour. After a
 * suspension the ping loop therefore checks `alive` and `closed` before it touches the context or
 * reports anything.
 */
#include "p2p/protocols/ping/ping_behaviour.hpp"

#include "common/async/spawn.hpp"
#include "common/async/time.hpp"
#include "common/log.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/protocols/ping/ping_protocol.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <unordered_map>
#include <utility>

namespace quibex::p2p::ping {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::ping");
  return instance;
}

using Rtt = std::chrono::steady_clock::duration;

struct Connection {
  Connection(PeerId p, asio::any_io_executor executor) : peer(std::move(p)), pause(std::move(executor)) {}

  // Ends whatever runs on the connection's streams.
  void close() {
    // Cancelling only ends a wait already under way; the flag stops a loop that is suspended
    // elsewhere, for example while opening a stream.
    closed = true;
    pause.cancel();
    if (inbound) inbound->reset();
    if (outbound) outbound->reset();
  }

  PeerId peer;
  asio::steady_timer pause;  // between two pings
  bool closed = false;
  std::shared_ptr<SwarmStream> inbound;   // the one stream whose pings we echo
  std::shared_ptr<SwarmStream> outbound;  // the stream we ping on
};

}  // namespace

namespace detail {

struct State {
  explicit State(Config c) : config(c) {}

  Config config;
  SwarmContext* context = nullptr;
  // False once the behaviour is destroyed; `context` must not be used from then on.
  bool alive = true;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>> connections;
  std::deque<Event> queue;

  std::shared_ptr<Connection> connection(ConnectionId id, const PeerId& peer) {
    // Finds or creates, so the ping loop and the inbound stream share one entry, whichever asks
    // first.
    auto& entry = connections[id];
    if (!entry) entry = std::make_shared<Connection>(peer, context->executor());
    return entry;
  }

  void report(Event event) {
    queue.push_back(std::move(event));
    context->wake();
  }
};

}  // namespace detail

namespace {

using detail::State;

// Turns every outcome into a value: the round-trip time, a Timeout failure when the limit passes,
// or Other with the text of the exception.
asio::awaitable<Result<Rtt, Failure>> round_trip(std::shared_ptr<SwarmStream> stream, async::Duration limit) {
  try {
    auto rtt = co_await async::with_timeout(send_ping(*stream), limit);
    if (!rtt) co_return fail(Failure{Failure::Kind::Timeout, {}});
    co_return *rtt;
  } catch (const IoException& e) {
    co_return fail(Failure{Failure::Kind::Other, e.error().display()});
  } catch (const std::exception& e) {
    co_return fail(Failure{Failure::Kind::Other, e.what()});
  }
}

// Why a ping stream could not be had; nothing when pinging the connection is over.
std::optional<Failure> open_failure(const OpenStreamError& error) {
  switch (error.kind) {
    case OpenStreamError::Kind::ConnectionClosed:
      // A closed connection is not a ping failure, so the loop ends without reporting an event.
      return std::nullopt;
    case OpenStreamError::Kind::UnsupportedProtocols:
      return Failure{Failure::Kind::Unsupported, {}};
    case OpenStreamError::Kind::Timeout:
      return Failure{Failure::Kind::Other, "ping protocol negotiation timed out"};
    case OpenStreamError::Kind::Io:
      // Leaves the switch for the general return below, which uses the I/O error's text if there
      // is one.
      break;
  }
  return Failure{Failure::Kind::Other, error.io ? error.io->display() : error.debug()};
}

// Runs one ping per turn, reusing the same outbound stream as long as pings succeed. A failure to
// open a stream counts as the result of that turn, and the next turn tries again, unless the
// protocol is unsupported or the connection has closed.
asio::awaitable<void> ping_repeatedly(std::shared_ptr<State> state, ConnectionId id, std::shared_ptr<Connection> entry) {
  std::shared_ptr<SwarmStream> stream;
  for (;;) {
    // A placeholder; by the time of the report, either the open failure or the round trip has
    // replaced it.
    Result<Rtt, Failure> result = fail(Failure{});
    if (!stream) {
      std::vector<std::string> protocols{kProtocol};
      auto opened = co_await state->context->open_stream(id, std::move(protocols));
      if (!state->alive || entry->closed) co_return;
      if (opened) {
        stream = std::move(opened).value();
        // Pinging alone should not keep an otherwise idle connection open.
        stream->ignore_for_keep_alive();
        // Shared with the entry so that `close` can reset the stream while a ping is waiting on
        // it.
        entry->outbound = stream;
      } else {
        auto failure = open_failure(opened.error());
        if (!failure) co_return;
        result = fail(std::move(*failure));
      }
    }
    if (stream) {
      result = co_await round_trip(stream, state->config.timeout);
      if (!state->alive || entry->closed) co_return;
      if (!result) {
        // The next ping gets a fresh stream: this one may hold a late echo.
        stream->reset();
        stream.reset();
        entry->outbound.reset();
      }
    }
    // Worked out here because `result` is moved into the event before the loop decides whether to
    // end.
    const bool unsupported = !result && result.error().kind == Failure::Kind::Unsupported;
    if (!result) logger()->debug("ping {} on {}: {}", entry->peer.to_string(), id.debug(), result.error().display());
    state->report(Event{entry->peer, id, std::move(result)});
    // Reported once and then given up, as asking again on this connection would bring the same
    // event at every interval.
    if (unsupported) co_return;

    // The pause starts when the ping is done, not when it began: with a 15-second interval and a
    // ping that takes 2 seconds, pings start 17 seconds apart. Failed pings wait just as long.
    entry->pause.expires_after(state->config.interval);
    // Cancellation shows up as an error code rather than an exception; the check after the wait
    // decides whether to go on.
    boost::system::error_code ignored;
    co_await entry->pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!state->alive || entry->closed) co_return;
  }
}

// Echoes on the connection's strand; only the bookkeeping at the end goes back to `home`,
// the swarm's strand.
asio::awaitable<void> echo(std::shared_ptr<State> state, std::shared_ptr<Connection> entry,
                           std::shared_ptr<SwarmStream> stream, asio::any_io_executor home) {
  try {
    co_await serve_pings(*stream);
  } catch (const std::exception& e) {
    logger()->debug("inbound ping stream of {} ended: {}", entry->peer.to_string(), log::escape(e.what()));
  }
  // `entry->inbound` belongs to the swarm's strand, so it is cleared there. The comparison matters
  // when a newer stream has taken the place of this one: the older echo, ending late, must not
  // clear its successor.
  asio::post(home, [state = std::move(state), entry = std::move(entry), stream = std::move(stream)] {
    if (state->alive && entry->inbound == stream) entry->inbound.reset();
  });
}

}  // namespace

Behaviour::Behaviour(Config config) : state_(std::make_shared<State>(config)) {}

Behaviour::~Behaviour() {
  // Set before the entries are closed, so a coroutine woken by the closing finds the behaviour
  // gone.
  state_->alive = false;
  for (auto& [id, entry] : state_->connections) entry->close();
}

void Behaviour::attach(SwarmContext& context) { state_->context = &context; }

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
    auto entry = state_->connection(established->connection, established->peer);
    async::spawn_detached(state_->context->executor(), ping_repeatedly(state_, established->connection, entry),
                          "ping");
  } else if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
    if (auto it = state_->connections.find(closed->connection); it != state_->connections.end()) {
      // Closed before it is erased: the loop and the echo keep the entry alive through their own
      // pointers and would not notice the removal from the map.
      it->second->close();
      state_->connections.erase(it);
    }
  }
}

std::vector<std::string> Behaviour::inbound_protocols(ConnectionId /*connection*/) const { return {kProtocol}; }

void Behaviour::on_inbound_stream(InboundStream inbound) {
  auto entry = state_->connection(inbound.connection, inbound.peer);
  std::shared_ptr<SwarmStream> stream = std::move(inbound.stream);
  stream->ignore_for_keep_alive();
  // One inbound ping stream per connection: a newer one replaces the older.
  if (entry->inbound) entry->inbound->reset();
  // Stored before the echo is spawned, so that `close` or a newer stream can reset it from the
  // start.
  entry->inbound = stream;
  // The home executor is fetched here, on the swarm's side, so `echo` need not reach into the
  // context from the connection's strand.
  async::spawn_detached_apart(state_->context->connection_executor(inbound.connection),
                              echo(state_, entry, stream, state_->context->executor()), "ping echo");
}

PollResult<Event> Behaviour::poll() {
  return poll_queue<Event>(state_->queue);
}

}  // namespace quibex::p2p::ping
