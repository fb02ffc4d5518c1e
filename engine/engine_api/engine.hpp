#pragma once
// The engine lock and the state it guards: what every handle shares, and what the engine's
// own tasks hold a reference to. The lock is a plain blocking one, held only by synchronous
// code; tasks on the engine's run time take it only for short, non-suspending steps.

#include "engine/engine_api/engine_state.hpp"
#include "engine/engine_api/environment.hpp"
#include "engine/timings.hpp"

#include <memory>
#include <mutex>

namespace quibex::engine {

struct Engine {
  explicit Engine(Environment environment,
                  std::shared_ptr<const Timings> timings = std::make_shared<const Timings>())
      : environment(std::move(environment)), timings(std::move(timings)) {}

  std::mutex lock;
  EngineState state;
  // Where the start reads its overrides; not guarded, as it never changes.
  const Environment environment;
  // The node's and the engine's waits; tests run them on a fast clock.
  const std::shared_ptr<const Timings> timings;
};

}  // namespace quibex::engine
