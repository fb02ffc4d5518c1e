#pragma once
// An I/O failure of a stream: a kind, and for failures raised by our own code a message.
// Its debug form is the one peers' error texts are matched against:
//   Kind(UnexpectedEof)
//   Custom { kind: InvalidData, error: "response too large: 307201 > 307200" }

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quibex::p2p {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
};

std::string_view to_string(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<std::string> message;  // present for custom failures

  static IoError bare(IoErrorKind kind) { return {kind, std::nullopt}; }
  static IoError custom(IoErrorKind kind, std::string message) { return {kind, std::move(message)}; }

  // The text a user sees: the message of a custom failure, else a description of the kind.
  std::string display() const;
  // The structural form described above.
  std::string debug() const;

  bool operator==(const IoError&) const = default;
};

// Thrown inside the stack where a stream fails; caught at module boundaries.
class IoException : public std::runtime_error {
 public:
  explicit IoException(IoError error) : std::runtime_error(error.display()), error_(std::move(error)) {}
  const IoError& error() const { return error_; }

 private:
  IoError error_;
};

// A peer sent something this protocol cannot take: an InvalidData failure with `message`.
[[noreturn]] void throw_invalid_data(std::string message);

}  // namespace quibex::p2p
