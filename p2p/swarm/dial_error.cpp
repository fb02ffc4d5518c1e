/*
 * Renders a DialError as a sentence for people or as a structural form for logs. Both switch on
 * kind and read only the members that go with it, and for Transport they nest the same form of
 * each attempt's TransportError.
 */
#include "p2p/swarm/dial_error.hpp"

namespace quibex::p2p {

std::string DialError::display() const {
  switch (kind) {
    case Kind::LocalPeerId: return "Dial error: tried to dial local peer id at " + address.to_string() + ".";
    case Kind::NoAddresses: return "Dial error: no addresses for peer.";
    case Kind::DialPeerConditionFalse:
      return "Dial error: condition " + to_string(condition) + " for dialing peer was false.";
    case Kind::Aborted: return "Dial error: Pending connection attempt has been aborted.";
    case Kind::WrongPeerId:
      // A WrongPeerId whose obtained is empty prints "?" in place of the identity, since
      // dereferencing an empty optional is undefined.
      return "Dial error: Unexpected peer ID " + (obtained ? obtained->to_string() : std::string("?")) + " at " +
             address.to_string() + ".";
    case Kind::Denied: return "Dial error: " + cause;
    case Kind::Transport: {
      std::string text = "Failed to negotiate transport protocol(s): [";
      for (std::size_t i = 0; i < attempts.size(); ++i) {
        // The separator goes before each entry except the first, so one attempt gives "[(a: x)]",
        // two give "[(a: x), (b: y)]" and none gives "[]".
        if (i > 0) text += ", ";
        text += "(" + attempts[i].first.to_string() + ": " + attempts[i].second.display() + ")";
      }
      return text + "]";
    }
  }
  // Every enumerator returns above; only a kind outside the enumeration gets here.
  return "Dial error";
}

std::string DialError::debug() const {
  switch (kind) {
    case Kind::LocalPeerId: return "LocalPeerId { address: " + address.to_string() + " }";
    case Kind::NoAddresses: return "NoAddresses";
    case Kind::DialPeerConditionFalse: return "DialPeerConditionFalse(" + to_string(condition) + ")";
    case Kind::Aborted: return "Aborted";
    case Kind::WrongPeerId:
      return "WrongPeerId { obtained: " + (obtained ? obtained->to_string() : std::string("?")) +
             ", address: " + address.to_string() + " }";
    case Kind::Denied: return "Denied { cause: \"" + cause + "\" }";
    case Kind::Transport: {
      std::string text = "Transport([";
      for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (i > 0) text += ", ";
        text += "(" + attempts[i].first.to_string() + ", " + attempts[i].second.debug() + ")";
      }
      // With no attempts this yields "Transport([])".
      return text + "])";
    }
  }
  return "Denied";
}

}  // namespace quibex::p2p
