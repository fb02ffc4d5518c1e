#pragma once
// Why an outbound substream could not be opened and negotiated.

#include "p2p/core/io_error.hpp"

#include <optional>
#include <string>

namespace quibex::p2p {

struct OpenStreamError {
  enum class Kind {
    ConnectionClosed,      // the connection is gone (or never existed)
    UnsupportedProtocols,  // the remote speaks none of the protocols offered
    Timeout,               // negotiation took too long
    Io,                    // the substream failed during negotiation
  };
  Kind kind = Kind::ConnectionClosed;
  std::optional<IoError> io;  // for Io

  // "ConnectionClosed", "UnsupportedProtocols", "Timeout" or "Io(<the I/O error's debug form>)".
  std::string debug() const;
};

}  // namespace quibex::p2p
