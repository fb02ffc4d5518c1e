/*
 * Gives a PeerCondition its enumerator's name, which DialError puts into its texts; a value
 * outside the enumeration reads as "Always".
 */
#include "p2p/swarm/dial_opts.hpp"

namespace quibex::p2p {

std::string to_string(PeerCondition condition) {
  switch (condition) {
    case PeerCondition::Disconnected: return "Disconnected";
    case PeerCondition::NotDialing: return "NotDialing";
    case PeerCondition::DisconnectedAndNotDialing: return "DisconnectedAndNotDialing";
    case PeerCondition::Always: return "Always";
  }
  return "Always";
}

}  // namespace quibex::p2p
