/*
 * Turns a transport error into text in two forms, each choosing by `kind` whether the address or
 * the message is printed.
 */
#include "p2p/transport/transport_error.hpp"

#include "p2p/core/debug_quoted.hpp"

namespace quibex::p2p {

std::string TransportError::display() const {
  if (kind == Kind::MultiaddrNotSupported) return "Multiaddr is not supported: " + address.to_string();
  return message;
}

std::string TransportError::debug() const {
  if (kind == Kind::MultiaddrNotSupported) return "MultiaddrNotSupported(" + address.to_string() + ")";
  return "Other(" + debug_quoted(message) + ")";
}

}  // namespace quibex::p2p
