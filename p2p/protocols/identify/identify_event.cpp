/*
 * Spells out a failed exchange with its peer, connection and quoted error text.
 */
#include "p2p/protocols/identify/identify_event.hpp"

namespace quibex::p2p::identify {

std::string Error::debug() const {
  return "Error { peer: " + peer.to_string() + ", connection: " + connection.debug() + ", error: \"" + error + "\" }";
}

}  // namespace quibex::p2p::identify
