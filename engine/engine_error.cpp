/*
 * Follows the linked causes, iteratively for log text and recursively for comparison.
 */
#include "engine/engine_error.hpp"

namespace quibex::engine {

std::string EngineError::chain() const {
  std::string text = message_;
  for (const EngineError* cause = cause_.get(); cause != nullptr; cause = cause->cause_.get()) {
    text += ": ";
    text += cause->message_;
  }
  return text;
}

bool EngineError::operator==(const EngineError& other) const {
  if (message_ != other.message_) return false;
  // With a cause missing on either side, the pointers match only if both are null.
  if (!cause_ || !other.cause_) return cause_ == other.cause_;
  return *cause_ == *other.cause_;
}

}  // namespace quibex::engine
