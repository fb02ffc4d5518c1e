#pragma once
// The one engine of the process behind the command layer's own lock. The lock carries a
// poisoned mark: a holder that unwinds with an exception while holding it marks it for good,
// and every later attempt to take it is refused, because an engine operation cut short may have
// left the engine's state half changed.

#include "engine/engine_api/engine_handle.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace quibex::desktop {

inline constexpr std::string_view kEngineLockPoisoned = "engine lock poisoned";

// Called under the lock just before each engine operation, with the operation's name
// ("start_with_config", "status", "get_stream_url", "share_file", "search", "download_to_path",
// "prepare_preview", "get_manifest"). Tests use it to hold an operation or to make it fail
// abnormally; the product passes none.
using OperationProbe = std::function<void(std::string_view operation)>;

class SharedEngine {
  struct State;

 public:
  explicit SharedEngine(engine::EngineHandle handle, OperationProbe probe = {});

  // The lock while it is held.
  class Held {
   public:
    explicit Held(std::shared_ptr<State> state);
    ~Held();
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;

    // Runs `operation` on the engine.
    template <class Operation>
    auto call(std::string_view name, Operation&& operation) {
      if (state_->probe) state_->probe(name);
      return std::forward<Operation>(operation)(state_->engine);
    }

   private:
    std::shared_ptr<State> state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Waits for the lock; holds it, or refuses when it is poisoned (then it is free again).
  std::optional<Held> take() const;

 private:
  struct State {
    State(engine::EngineHandle handle, OperationProbe operation_probe)
        : engine(std::move(handle)), probe(std::move(operation_probe)) {}

    std::mutex mutex;
    bool poisoned = false;
    engine::EngineHandle engine;
    OperationProbe probe;
  };

  std::shared_ptr<State> state_;
};

}  // namespace quibex::desktop
