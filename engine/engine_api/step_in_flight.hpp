#pragma once
// One asynchronous step of a synchronous engine operation, started on the engine's run time
// while the calling thread goes on with other work, and waited for later.

#include "common/async/runtime.hpp"
#include "engine/engine_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <type_traits>

namespace quibex::engine {

// The step must own what it uses: a step that is never waited for runs to its end on its
// own, and its result is dropped. Its value travels through a future, which needs a default.
template <class T>
  requires std::is_default_constructible_v<T>
class StepInFlight {
 public:
  StepInFlight(async::Runtime& runtime, boost::asio::awaitable<EngineResult<T>> step)
      : result_(boost::asio::co_spawn(runtime.context(), std::move(step), boost::asio::use_future)) {}

  // Waits for the step's result; call it once, never from one of the run time's threads.
  EngineResult<T> get() {
    try {
      return result_.get();
    } catch (const std::exception& error) {
      return engine_error(error.what());
    }
  }

 private:
  std::future<EngineResult<T>> result_;
};

}  // namespace quibex::engine
