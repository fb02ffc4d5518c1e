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
#include <optional>

namespace quibex::engine {

// The step must own what it uses: a step that is never waited for runs to its end on its
// own, and its result is dropped.
template <class T>
class StepInFlight {
 public:
  StepInFlight(async::Runtime& runtime, boost::asio::awaitable<EngineResult<T>> step)
      : result_(boost::asio::co_spawn(runtime.context(), boxed(std::move(step)), boost::asio::use_future)) {}

  // Waits for the step's result; call it once, never from one of the run time's threads.
  EngineResult<T> get() {
    try {
      return std::move(*result_.get());
    } catch (const std::exception& error) {
      return engine_error(error.what());
    }
  }

 private:
  // A future's value must be default-constructible; a result travels boxed.
  static boost::asio::awaitable<std::optional<EngineResult<T>>> boxed(boost::asio::awaitable<EngineResult<T>> step) {
    co_return std::optional<EngineResult<T>>(co_await std::move(step));
  }

  std::future<std::optional<EngineResult<T>>> result_;
};

}  // namespace quibex::engine
