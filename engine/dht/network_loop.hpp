#pragma once
// The node's one network loop: it owns the swarm, answers every command of the command
// channel, runs the periodic tick and handles every network event, one item at a time.

#include "engine/dht/loop_state.hpp"
#include "engine/dht/loop_stop.hpp"

#include <boost/asio/awaitable.hpp>

#include <bitset>
#include <chrono>
#include <cstddef>
#include <memory>
#include <variant>

namespace quibex::engine {

// The periodic tick: the first is due at once; a late tick is delivered once and the next is
// due a full period after it (ticks are delayed, never bunched).
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(Clock::duration period, Clock::time_point first = Clock::now()) : period_(period), due_(first) {}
  // True when a tick is due at `now`; the next one is then scheduled.
  bool take(Clock::time_point now = Clock::now());
  Clock::time_point due() const { return due_; }

 private:
  Clock::duration period_;
  Clock::time_point due_;
};

struct TickDue {};
struct NothingReady {};
struct AllSourcesSkipped {};
using LoopItem = std::variant<DhtCommand, TickDue, SwarmEvent, NothingReady, AllSourcesSkipped>;

// Source 0 the commands, 1 the tick, 2 the swarm.
using SkippedSources = std::bitset<3>;

// Polls the three sources once each, from `start` on and round (skipping those in `skipped`);
// the first ready one wins. A closed, empty command channel is added to `skipped`.
LoopItem network_loop_select(async::Receiver<DhtCommand>& commands, Ticker& tick, EngineSwarm& swarm,
                             SkippedSources& skipped, std::size_t start);

// Runs on the swarm's strand (spawn it there) until `stop` asks it to end; then it drops the
// whole state there (swarm, listeners, connections, parked replies, command receiver) before
// it tells `stop` that it has ended.
boost::asio::awaitable<void> run_network_loop(LoopState state, std::shared_ptr<LoopStop> stop);

}  // namespace quibex::engine
