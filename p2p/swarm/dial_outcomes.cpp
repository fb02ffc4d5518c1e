/*
 * Pairs each dial a coroutine waits on with the swarm event that ends it. dial() files a oneshot
 * sender under the connection id, and on_swarm_event() later sends the outcome through it.
 */
#include "p2p/swarm/dial_outcomes.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quibex::p2p {

namespace {

boost::asio::awaitable<std::optional<DialOutcome>> ready(DialOutcome outcome) { co_return std::move(outcome); }

boost::asio::awaitable<std::optional<DialOutcome>> receive(async::OneshotReceiver<DialOutcome> receiver) {
  auto outcome = co_await receiver.async_receive(boost::asio::use_awaitable);
  co_return outcome;
}

}  // namespace

// Not a coroutine: the dial must start now, on the caller's strand, however late the caller
// (or a time limit around it) begins to wait.
boost::asio::awaitable<std::optional<DialOutcome>> DialOutcomes::dial(SwarmContext& context, DialOpts opts) {
  auto started = context.dial(std::move(opts));
  // A refused dial never enters waiting_, so its outcome comes straight from the returned error.
  if (!started) return ready(fail(std::move(started).error()));
  auto [sender, receiver] = async::make_oneshot<DialOutcome>();
  // Filed before control returns to the strand, so an outcome polled later finds its sender.
  waiting_.insert_or_assign(*started, std::move(sender));
  return receive(std::move(receiver));
}

void DialOutcomes::on_swarm_event(const FromSwarm& event) {
  if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
    resolve(established->connection, DialSucceeded{established->connection, established->endpoint.remote_address});
  } else if (const auto* failed = std::get_if<OutgoingConnectionError>(&event)) {
    resolve(failed->connection, fail(failed->error));
  }
}

void DialOutcomes::resolve(ConnectionId connection, DialOutcome outcome) {
  const auto waiting = waiting_.find(connection);
  // Events also arrive for dials nobody awaits and for inbound connections; their ids have no
  // entry here.
  if (waiting == waiting_.end()) return;
  waiting->second.send(std::move(outcome));
  waiting_.erase(waiting);
}

}  // namespace quibex::p2p
