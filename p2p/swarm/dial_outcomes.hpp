#pragma once
// Dials that a behaviour's coroutine waits on. SwarmContext::dial reports how a dial ended only
// through the swarm's events; this pairs those events with the coroutine that started it.

#include "common/async/oneshot.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <unordered_map>

namespace quibex::p2p {

struct DialSucceeded {
  ConnectionId connection;
  Multiaddr address;  // the address that connected
};

using DialOutcome = Result<DialSucceeded, DialError>;

class DialOutcomes {
 public:
  DialOutcomes() = default;
  DialOutcomes(const DialOutcomes&) = delete;
  DialOutcomes& operator=(const DialOutcomes&) = delete;

  // Starts the dial at once (call it on the swarm's strand); the awaitable completes when its
  // connection is established or fails, or with nullopt when clear() came first. This object
  // may go away while the caller waits.
  boost::asio::awaitable<std::optional<DialOutcome>> dial(SwarmContext& context, DialOpts opts);

  // Takes every swarm event of the behaviour; only those of awaited dials matter.
  void on_swarm_event(const FromSwarm& event);

  // Every waiting dial learns that no outcome will come.
  void clear() { waiting_.clear(); }

 private:
  void resolve(ConnectionId connection, DialOutcome outcome);

  std::unordered_map<ConnectionId, async::OneshotSender<DialOutcome>> waiting_;
};

}  // namespace quibex::p2p
