#pragma once
// One asynchronous step of a synchronous engine operation, started on the engine's run time
// while the calling thread goes on with other work, and waited for later.

#include "engine/engine_error.hpp"

#include <boost/asio/any_io_executor.hpp>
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
  // Starts the step on `executor`, one of the run time's: the one beside whatever the step
  // talks to most, so that its exchanges wait for no other thread to wake.
  StepInFlight(const boost::asio::any_io_executor& executor, boost::asio::awaitable<EngineResult<T>> step)
      : result_(boost::asio::co_spawn(executor, std::move(step), boost::asio::use_future)) {}

  // A step whose result was known without going anywhere.
  explicit StepInFlight(EngineResult<T> result) {
    std::promise<EngineResult<T>> known;
    known.set_value(std::move(result));
    result_ = known.get_future();
  }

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
