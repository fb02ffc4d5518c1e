/*
 * Gives a stream failure its two texts and a shortcut for throwing one. display() prefers the
 * message and falls back to a phrase for the kind, while debug() keeps the kind visible in both of
 * its shapes. The exception built by throw_invalid_data takes its what() from display(), so a
 * handler that keeps only that text loses the kind.
 */
#include "p2p/core/io_error.hpp"

#include "p2p/core/debug_quoted.hpp"

#include <fmt/format.h>

namespace quibex::p2p {

// debug() embeds these names, so changing one also changes the text that peers' errors are matched
// against.
std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new kind lacks a case.
  return "Other";
}

namespace {

std::string_view describe(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

}  // namespace

// A message that is present but empty is returned as it is; only an absent one selects the
// description.
std::string IoError::display() const { return message ? *message : std::string(describe(kind)); }

std::string IoError::debug() const {
  // Doubled braces are fmt's escape for a single literal brace.
  if (message) return fmt::format("Custom {{ kind: {}, error: {} }}", to_string(kind), debug_quoted(*message));
  return fmt::format("Kind({})", to_string(kind));
}

void throw_invalid_data(std::string message) {
  throw IoException(IoError::custom(IoErrorKind::InvalidData, std::move(message)));
}

}  // namespace quibex::p2p
