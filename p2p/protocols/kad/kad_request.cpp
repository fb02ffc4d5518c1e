/*
 * Carries requests to single peers and builds the iterative lookup and the broadcast on top of
 * them. send_request finds or dials a connection, runs one exchange on a new stream under a time
 * limit and turns exceptions into a failure value. run_lookup spawns ask tasks that merge the
 * peers they hear of into a shared candidate list and wake its loop; broadcast works likewise with
 * deliver tasks and a Gate. The shared counters and lists have no locks, so all of this must run
 * on one strand. Timers serve as signals: cancelling one wakes its waiter.
 */
#include "p2p/protocols/kad/kad_request.hpp"

#include "common/async/spawn.hpp"
#include "common/async/time.hpp"
#include "common/log.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/protocols/kad/kad_logger.hpp"
#include "p2p/transport/lazy_select_stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quibex::p2p::kad::detail {

namespace asio = boost::asio;

namespace {

using kad_log::logger;

// Waits until the timer is cancelled or `deadline`.
asio::awaitable<void> wait_until(asio::steady_timer& timer, Clock::time_point deadline) {
  // Setting the expiry cancels any wait already pending on the timer, so a timer should have one
  // waiter at a time.
  timer.expires_at(deadline);
  boost::system::error_code ignored;
  // Cancellation becomes a normal return instead of an exception. The caller cannot tell it from
  // expiry and has to look at its own condition again.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Marks the connection busy with a request of ours while it lives.
class Outstanding {
 public:
  Outstanding(std::shared_ptr<State> state, ConnectionId connection)
      : state_(std::move(state)), connection_(connection) {
    if (auto it = state_->connections.find(connection_); it != state_->connections.end()) ++it->second.outstanding;
  }
  ~Outstanding() {
    // Looked up again by id, because the connection may have been removed while the request was
    // suspended.
    auto it = state_->connections.find(connection_);
    if (it != state_->connections.end() && it->second.outstanding > 0) --it->second.outstanding;
  }
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;

 private:
  std::shared_ptr<State> state_;
  ConnectionId connection_;
};

// A connection to the peer: an established one, or the outcome of a dial.
asio::awaitable<std::optional<ConnectionId>> connect(std::shared_ptr<State> state, PeerId peer) {
  auto existing = state->context->connections_to(peer);
  if (!existing.empty()) co_return existing.front();
  auto waiter = std::make_shared<ConnectionWaiter>(state->context->executor());
  auto& list = state->waiters[peer];
  const bool first = list.empty();
  list.push_back(waiter);
  // Requests that arrive while a dial is pending join the list, so three of them to one peer cause
  // one dial.
  if (first) state->report(SwarmAction(DialAction{DialOpts::to_peer(peer)}));
  // There is no limit here; the request timeout in send_request bounds the wait.
  co_await wait_until(waiter->timer, Clock::time_point::max());
  co_return waiter->connection;
}

RequestFailure open_failure(const OpenStreamError& error) {
  // These two kinds mark the peer as unreachable, which makes a lookup drop it from the routing
  // table. Other failures to open leave it there.
  const bool unreachable =
      error.kind == OpenStreamError::Kind::UnsupportedProtocols || error.kind == OpenStreamError::Kind::ConnectionClosed;
  return RequestFailure{"cannot open a kad stream: " + error.debug(), unreachable};
}

Multiaddr without_peer(const Multiaddr& address) {
  std::vector<Component> components = address.components();
  while (!components.empty() && components.back().protocol() == Protocol::P2p) components.pop_back();
  return Multiaddr(std::move(components));
}

asio::awaitable<Result<Answer, RequestFailure>> exchange(std::shared_ptr<State> state, PeerId peer, Message message,
                                                         bool expect_response) {
  auto connection = co_await connect(state, peer);
  if (!state->alive) co_return fail(RequestFailure{"stopped"});
  if (!connection) co_return fail(RequestFailure{"no connection to " + peer.to_string(), true});
  Outstanding busy(state, *connection);
  Answer answer;
  // The address is noted just for connections this node dialed. On an accepted one the remote's
  // source port is often not a port it listens on.
  if (auto it = state->connections.find(*connection); it != state->connections.end() && it->second.endpoint.is_dialer()) {
    answer.address = without_peer(it->second.endpoint.remote_address);
  }
  // A request that expects an answer sends its protocol's proposal with it, without waiting a
  // round trip for the acceptance; a refusal then comes at the first read. A message without
  // an answer must hear of a refusal before it counts as delivered.
  auto opening = expect_response
                     ? state->context->open_stream_lazily(*connection, state->config.protocol)
                     : state->context->open_stream(*connection, std::vector<std::string>{state->config.protocol});
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(open_failure(opened.error()));
  std::unique_ptr<SwarmStream> stream = std::move(opened).value();
  try {
    co_await write_message(*stream, message);
    if (!expect_response) {
      // The request is delivered once our side is closed and flushed.
      co_await stream->close_write();
      co_return answer;
    }
    answer.message = co_await read_message(*stream, state->config.max_packet_size);
  } catch (const IoException& e) {
    // A lazily opened stream learns of a refusal here, so it is reported like a refusal at
    // opening. Other errors go on to send_request.
    if (!is_protocol_refused(e.error())) throw;
    co_return fail(open_failure(OpenStreamError{OpenStreamError::Kind::UnsupportedProtocols, std::nullopt}));
  }
  try {
    co_await stream->close_write();
  } catch (const IoException&) {
    // The answer is in; a remote that already reset the stream changes nothing.
  }
  co_return answer;
}

// The candidate's entry, or nothing.
Lookup::Candidate* find(Lookup& lookup, const PeerId& peer) {
  auto it = std::find_if(lookup.candidates.begin(), lookup.candidates.end(),
                         [&](const auto& c) { return c.peer == peer; });
  return it == lookup.candidates.end() ? nullptr : &*it;
}

void add_candidate(State& state, Lookup& lookup, const PeerId& peer) {
  // This node and peers already listed are skipped, so no peer is asked twice in one lookup.
  if (peer == *state.local || find(lookup, peer) != nullptr) return;
  Lookup::Candidate candidate{peer, KeySpacePoint::of(lookup.key).distance(KeySpacePoint::of(peer))};
  // Keeps the list sorted by distance, nearest first, which run_lookup relies on when it takes the
  // first k.
  auto at = std::upper_bound(lookup.candidates.begin(), lookup.candidates.end(), candidate,
                             [](const auto& a, const auto& b) { return a.distance < b.distance; });
  lookup.candidates.insert(at, std::move(candidate));
}

asio::awaitable<void> ask(std::shared_ptr<State> state, std::shared_ptr<Lookup> lookup, PeerId peer) {
  Message request;
  request.type = lookup->type;
  request.key = lookup->key;
  auto answer = co_await send_request(state, peer, std::move(request), true);
  if (!state->alive) {
    // The lookup ends at its next look, not at its deadline.
    lookup->wake->cancel();
    co_return;
  }
  --lookup->in_flight;
  auto* candidate = find(*lookup, peer);
  if (answer) {
    // The status is set before the loop below, since add_candidate can shift entries and
    // invalidate this pointer.
    if (candidate) candidate->status = Lookup::Status::Answered;
    state->add_to_table(peer, answer->address);
    for (const auto& closer : answer->message.closer_peers) {
      state->learn(closer);
      // An answer that arrives after the lookup stopped still feeds the routing table, but neither
      // the candidates nor the callback.
      if (!lookup->stopped) add_candidate(*state, *lookup, closer.id);
    }
    if (!lookup->stopped && lookup->on_answer) lookup->on_answer(peer, answer->message);
  } else {
    if (candidate) candidate->status = Lookup::Status::Failed;
    logger()->debug("kad request to {} failed: {}", peer.to_string(), log::escape(answer.error().text));
    // A timeout is not marked unreachable, so a slow peer keeps its place in the table.
    if (answer.error().unreachable) state->table->remove(peer);
  }
  // Signalled last, so the loop sees the new status, the lowered count and the added candidates
  // together.
  lookup->wake->cancel();
}

struct Gate {
  explicit Gate(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  std::size_t pending = 0;
  bool closed = false;  // the sender has stopped listening
};

asio::awaitable<void> deliver(std::shared_ptr<State> state, std::shared_ptr<Gate> gate, PeerId peer, Message message,
                              bool expect_response, OnAnswer on_answer) {
  auto answer = co_await send_request(state, peer, std::move(message), expect_response);
  // Once the sender has stopped listening, a late answer must not reach the callback, whose
  // results may already have been reported.
  if (!state->alive || gate->closed) {
    gate->timer.cancel();
    co_return;
  }
  if (answer && on_answer) on_answer(peer, answer->message);
  if (!answer) logger()->debug("kad request to {} failed: {}", peer.to_string(), log::escape(answer.error().text));
  // Success and failure both count as ended, so one dead peer does not hold the broadcast until
  // its deadline.
  --gate->pending;
  gate->timer.cancel();
}

}  // namespace

asio::awaitable<Result<Answer, RequestFailure>> send_request(std::shared_ptr<State> state, PeerId peer,
                                                             Message message, bool expect_response) {
  const auto limit = state->config.request_timeout;
  try {
    auto outcome = co_await async::with_timeout(exchange(state, peer, std::move(message), expect_response), limit);
    // The outer result is empty when the limit passed; the inner one is the exchange's own success
    // or failure.
    if (!outcome) co_return fail(RequestFailure{"request timed out"});
    co_return std::move(*outcome);
  } catch (const IoException& e) {
    co_return fail(RequestFailure{e.error().display()});
  } catch (const std::exception& e) {
    // Failures come back as values so that ask and deliver reach their decrements. An exception
    // passing through would leave the counter too high and the waiter stuck until its deadline.
    co_return fail(RequestFailure{e.what()});
  }
}

std::shared_ptr<Lookup> make_lookup(State& state, Key key, MessageType type) {
  auto lookup = std::make_shared<Lookup>();
  lookup->key = std::move(key);
  lookup->type = type;
  lookup->wake = std::make_unique<asio::steady_timer>(state.context->executor());
  // Starts from at most k peers of the routing table. A caller that wants to see answers sets
  // on_answer before run_lookup.
  for (const auto& entry : state.table->closest(KeySpacePoint::of(lookup->key), state.config.replication_factor)) {
    add_candidate(state, *lookup, entry.peer);
  }
  return lookup;
}

asio::awaitable<LookupOutcome> run_lookup(std::shared_ptr<State> state, std::shared_ptr<Lookup> lookup,
                                          Clock::time_point deadline) {
  const std::size_t k = state->config.replication_factor;
  LookupOutcome outcome;
  for (;;) {
    // Comes before the deadline test, so a lookup stopped by its callback does not count as timed
    // out.
    if (lookup->stopped) break;
    if (Clock::now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    bool settled = true;  // the k nearest that did not fail have all answered
    std::size_t considered = 0;
    for (auto& candidate : lookup->candidates) {
      if (candidate.status == Lookup::Status::Failed) continue;
      // Failed candidates were skipped above, so the next nearest takes their place. With k = 20
      // the loop examines 20 others and leaves at the 21st, whose state does not matter.
      if (considered++ == k) break;
      if (candidate.status != Lookup::Status::Answered) settled = false;
      if (candidate.status == Lookup::Status::Fresh && lookup->in_flight < state->config.parallelism) {
        // Marked and counted before the task is spawned, so a later pass neither asks this peer
        // again nor exceeds the parallelism.
        candidate.status = Lookup::Status::Waiting;
        ++lookup->in_flight;
        async::spawn_detached(state->context->executor(), ask(state, lookup, candidate.peer), "kad request");
      }
    }
    // With nothing in flight there is no answer left to wait for. This ends a lookup that has no
    // candidates or whose candidates all failed, without a timeout.
    if (settled || lookup->in_flight == 0) break;
    // Nothing suspends between the scan above and this wait, so on one strand no wake-up is lost
    // in between.
    co_await wait_until(*lookup->wake, deadline);
    if (!state->alive) break;
  }
  // Requests may still be running, for instance to peers beyond the k nearest; this tells them to
  // leave the candidates alone.
  lookup->stopped = true;
  for (const auto& candidate : lookup->candidates) {
    if (outcome.closest.size() == k) break;
    // Just peers that answered are returned, so the list can be shorter than k or empty.
    if (candidate.status == Lookup::Status::Answered) outcome.closest.push_back(candidate.peer);
  }
  co_return outcome;
}

asio::awaitable<bool> broadcast(std::shared_ptr<State> state, std::vector<PeerId> peers, Message message,
                                bool expect_response, Clock::time_point deadline, OnAnswer on_answer) {
  auto gate = std::make_shared<Gate>(state->context->executor());
  // With no peers the loop below is skipped and the result is true at once.
  gate->pending = peers.size();
  for (auto& peer : peers) {
    async::spawn_detached(state->context->executor(),
                          deliver(state, gate, std::move(peer), message, expect_response, on_answer), "kad request");
  }
  // The timer fires for each delivery that ends, hence the loop. If 3 of 20 are pending at the
  // deadline, the result is false.
  while (gate->pending > 0 && Clock::now() < deadline) {
    co_await wait_until(gate->timer, deadline);
    if (!state->alive) break;
  }
  gate->closed = true;
  co_return gate->pending == 0;
}

}  // namespace quibex::p2p::kad::detail
