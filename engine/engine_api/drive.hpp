#pragma once
// Running one asynchronous step of a synchronous engine operation on the engine's run time.

#include "common/async/runtime.hpp"
#include "engine/engine_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>

namespace quibex::engine {

// Runs `step` on `runtime` and waits for its result here, so that whatever the step spawns
// belongs to that run time. Must not be called from one of the run time's own threads.
template <class T>
EngineResult<T> drive(async::Runtime& runtime, boost::asio::awaitable<EngineResult<T>> step) {
  try {
    return runtime.block_on(std::move(step));
  } catch (const std::exception& error) {
    return engine_error(error.what());
  }
}

}  // namespace quibex::engine
