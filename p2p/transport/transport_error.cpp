#include "p2p/transport/transport_error.hpp"

namespace quibex::p2p {

std::string TransportError::display() const {
  if (kind == Kind::MultiaddrNotSupported) return "Multiaddr is not supported: " + address.to_string();
  return message;
}

std::string TransportError::debug() const {
  if (kind == Kind::MultiaddrNotSupported) return "MultiaddrNotSupported(" + address.to_string() + ")";
  std::string quoted;
  for (char c : message) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Other(\"" + quoted + "\")";
}

}  // namespace quibex::p2p
