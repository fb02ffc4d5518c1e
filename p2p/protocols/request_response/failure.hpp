#pragma once
// Why a request this node sent got no response, and why a request it received got none
// sent back. Log lines and retry decisions look for the names in the debug forms, so those
// texts are fixed:
//   DialFailure | Timeout | ConnectionClosed | UnsupportedProtocols | ResponseOmission |
//   Io(Custom { kind: InvalidData, error: "response too large: 307201 > 307200" })

#include "p2p/core/io_error.hpp"
#include "p2p/swarm/open_stream_error.hpp"

#include <optional>
#include <string>

namespace quibex::p2p::request_response {

struct OutboundFailure {
  enum class Kind {
    DialFailure,           // no connection to the peer could be made
    Timeout,               // no response within the request time-out
    ConnectionClosed,      // the connection went away before the response came
    UnsupportedProtocols,  // the peer speaks none of our outbound protocols
    Io,                    // the stream or the codec failed
  };
  Kind kind = Kind::ConnectionClosed;
  std::optional<IoError> io;  // for Io

  static OutboundFailure of(Kind kind) { return {kind, std::nullopt}; }
  // A failed stream; one that failed because its connection ended is ConnectionClosed.
  static OutboundFailure from_io(IoError error);
  static OutboundFailure from_open(const OpenStreamError& error);

  std::string debug() const;
  bool operator==(const OutboundFailure&) const = default;
};

struct InboundFailure {
  enum class Kind {
    Timeout,               // the request or our response did not get through in time
    ConnectionClosed,      // the connection went away before the response was sent
    UnsupportedProtocols,  // the peer offered none of our inbound protocols
    ResponseOmission,      // the response channel was dropped without a response
    Io,                    // the stream or the codec failed
  };
  Kind kind = Kind::ConnectionClosed;
  std::optional<IoError> io;  // for Io

  static InboundFailure of(Kind kind) { return {kind, std::nullopt}; }
  static InboundFailure from_io(IoError error);

  std::string debug() const;
  bool operator==(const InboundFailure&) const = default;
};

}  // namespace quibex::p2p::request_response
