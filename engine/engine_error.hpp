#pragma once
// The error value of engine and node operations: a message, with an optional chain of
// causes beneath it. What users see is the outermost message alone; the causes reach
// only the log.

#include "common/result.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace quibex::engine {

class EngineError {
 public:
  explicit EngineError(std::string message) : message_(std::move(message)) {}
  EngineError(std::string message, EngineError cause)
      : message_(std::move(message)), cause_(std::make_shared<const EngineError>(std::move(cause))) {}

  // The display text.
  const std::string& message() const { return message_; }
  const EngineError* cause() const { return cause_.get(); }
  // The message followed by every cause, joined by ": " (for log lines).
  std::string chain() const;

  bool operator==(const EngineError& other) const;

 private:
  std::string message_;
  std::shared_ptr<const EngineError> cause_;
};

template <class T>
using EngineResult = Result<T, EngineError>;

inline Failure<EngineError> engine_error(std::string message) { return fail(EngineError(std::move(message))); }

}  // namespace quibex::engine

template <>
struct fmt::formatter<quibex::engine::EngineError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quibex::engine::EngineError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
