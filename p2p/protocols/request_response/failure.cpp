/*
 * Sorts stream and open errors into the failure kinds of outbound and inbound requests, and gives
 * each kind its fixed text. An I/O error that means the whole connection ended is reported as
 * ConnectionClosed without its details; other I/O errors keep theirs for the debug form.
 */
#include "p2p/protocols/request_response/failure.hpp"

#include <utility>

namespace quibex::p2p::request_response {

namespace {

// What a substream reports once its multiplexed session has ended (the connection closed
// under it), as opposed to a reset of the one stream.
bool connection_gone(const IoError& error) { return error.kind == IoErrorKind::ConnectionAborted; }

// An absent error prints as a bare Other, so an Io failure built without one still has a text.
std::string io_debug(const std::optional<IoError>& io) {
  return "Io(" + (io ? io->debug() : IoError::bare(IoErrorKind::Other).debug()) + ")";
}

}  // namespace

OutboundFailure OutboundFailure::from_io(IoError error) {
  if (connection_gone(error)) return of(Kind::ConnectionClosed);
  return {Kind::Io, std::move(error)};
}

// Kinds map one to one; only Io carries a payload, with a bare Other filled in if the open error
// has none.
OutboundFailure OutboundFailure::from_open(const OpenStreamError& error) {
  switch (error.kind) {
    case OpenStreamError::Kind::ConnectionClosed: return of(Kind::ConnectionClosed);
    case OpenStreamError::Kind::UnsupportedProtocols: return of(Kind::UnsupportedProtocols);
    case OpenStreamError::Kind::Timeout: return of(Kind::Timeout);
    case OpenStreamError::Kind::Io: return {Kind::Io, error.io ? *error.io : IoError::bare(IoErrorKind::Other)};
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return of(Kind::ConnectionClosed);
}

std::string OutboundFailure::debug() const {
  switch (kind) {
    case Kind::DialFailure: return "DialFailure";
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case Kind::Io: return io_debug(io);
  }
  return "ConnectionClosed";
}

// Same rule as for outbound: an aborted connection is told apart before the error is moved into
// the failure.
InboundFailure InboundFailure::from_io(IoError error) {
  if (connection_gone(error)) return of(Kind::ConnectionClosed);
  return {Kind::Io, std::move(error)};
}

std::string InboundFailure::debug() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case Kind::ResponseOmission: return "ResponseOmission";
    case Kind::Io: return io_debug(io);
  }
  return "ConnectionClosed";
}

}  // namespace quibex::p2p::request_response
