#include "engine/dht/network_loop.hpp"

#include "common/log.hpp"
#include "engine/dht/loop_handlers.hpp"
#include "engine/log_targets.hpp"

#include <optional>
#include <random>

namespace quibex::engine {

bool Ticker::take(Clock::time_point now) {
  if (now < due_) return false;
  due_ = now + period_;
  return true;
}

LoopItem network_loop_select(async::Receiver<DhtCommand>& commands, Ticker& tick, EngineSwarm& swarm,
                             SkippedSources& skipped, std::size_t start) {
  for (std::size_t step = 0; step < 3; ++step) {
    const auto source = (start + step) % 3;
    if (skipped.test(source)) continue;
    switch (source) {
      case 0: {
        bool closed = false;
        auto command = commands.try_receive(closed);
        if (command) return LoopItem(std::in_place_index<0>, std::move(*command));
        if (closed) skipped.set(0);
        break;
      }
      case 1:
        if (tick.take()) return TickDue{};
        break;
      default:
        if (auto event = swarm.poll()) return LoopItem(std::in_place_index<2>, std::move(*event));
        break;
    }
  }
  if (skipped.all()) return AllSourcesSkipped{};
  return NothingReady{};
}

namespace {

// Handles one item to its end. Nothing that goes wrong with one item may end the loop.
void handle(LoopState& state, LoopItem item) {
  try {
    switch (item.index()) {
      case 0: handle_command(state, std::move(std::get<0>(item))); break;
      case 1: handle_tick(state); break;
      default: handle_swarm_event(state, std::move(std::get<2>(item))); break;
    }
  } catch (const std::exception& error) {
    log::get(log_target::kDht)->error("[dht] network loop item failed: {}", error.what());
  }
}

// Tells the stop that the loop has ended, however it ends; declared before the state so that
// the state is gone first.
class EndsTheStop {
 public:
  explicit EndsTheStop(std::shared_ptr<LoopStop> stop) : stop_(std::move(stop)) {}
  EndsTheStop(const EndsTheStop&) = delete;
  EndsTheStop& operator=(const EndsTheStop&) = delete;
  ~EndsTheStop() { stop_->ended(); }

 private:
  std::shared_ptr<LoopStop> stop_;
};

}  // namespace

boost::asio::awaitable<void> run_network_loop(LoopState initial, std::shared_ptr<LoopStop> stop) {
  const EndsTheStop ends(stop);
  // Owned here rather than as the parameter, so that it is dropped on the strand before the
  // stop hears of the end, also when an exception ends the loop.
  std::optional<LoopState> owned(std::move(initial));
  auto& state = *owned;
  Ticker tick(state.timings->real(state.timings->network_tick));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> first_source(0, 2);
  const auto wake = state.swarm->core().remote_waker();
  while (!stop->requested()) {
    state.gossip.flush();
    SkippedSources skipped;
    auto item = network_loop_select(state.commands, tick, *state.swarm, skipped, first_source(random));
    if (item.index() <= 2) {
      handle(state, std::move(item));
      continue;
    }
    // Nothing is ready: sleep until the swarm, a command or the tick wakes the loop. When a
    // command slipped in since the select, there is no need to sleep.
    const bool commands_open = !skipped.test(0);
    if (commands_open && !state.commands.notify_when_ready(wake)) continue;
    co_await state.swarm->ready(tick.due());
  }
}

}  // namespace quibex::engine
