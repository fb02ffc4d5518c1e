/*
 * Gives an OpenStreamError its structural text; an Io kind with no stored error prints as a bare
 * Other error.
 */
#include "p2p/swarm/open_stream_error.hpp"

namespace quibex::p2p {

std::string OpenStreamError::debug() const {
  switch (kind) {
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnsupportedProtocols: return "UnsupportedProtocols";
    case Kind::Timeout: return "Timeout";
    case Kind::Io: return "Io(" + (io ? io->debug() : IoError::bare(IoErrorKind::Other).debug()) + ")";
  }
  return "ConnectionClosed";
}

}  // namespace quibex::p2p
