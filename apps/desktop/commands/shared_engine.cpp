/*
 * Implements the poisoning lock: `take` waits for the mutex, and a holder destroyed by an
 * unwinding exception sets the mark that turns later takers away.
 */
#include "apps/desktop/commands/shared_engine.hpp"

namespace quibex::desktop {

SharedEngine::SharedEngine(engine::EngineHandle handle, OperationProbe probe)
    : state_(std::make_shared<State>(std::move(handle), std::move(probe))) {}

SharedEngine::Held::Held(std::shared_ptr<State> state)
    : state_(std::move(state)), lock_(state_->mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}

SharedEngine::Held::~Held() {
  // Destroyed while an exception unwinds past it: the holder ended abnormally.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) state_->poisoned = true;
}

std::optional<SharedEngine::Held> SharedEngine::take() const {
  std::optional<Held> held;
  held.emplace(state_);
  if (state_->poisoned) return std::nullopt;
  return held;
}

}  // namespace quibex::desktop
