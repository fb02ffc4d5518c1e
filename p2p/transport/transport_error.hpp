#pragma once
// Why a transport could not dial or listen on an address.

#include "p2p/core/multiaddr.hpp"

#include <string>

namespace quibex::p2p {

struct TransportError {
  enum class Kind {
    MultiaddrNotSupported,  // no transport handles this address
    Other,                  // the attempt failed; `message` says why
  };
  Kind kind = Kind::Other;
  Multiaddr address;
  std::string message;

  static TransportError not_supported(Multiaddr address) {
    return {Kind::MultiaddrNotSupported, std::move(address), {}};
  }
  static TransportError other(Multiaddr address, std::string message) {
    return {Kind::Other, std::move(address), std::move(message)};
  }

  // "Multiaddr is not supported: /dns4/x/tcp/1", or the failure's message.
  std::string display() const;
  // "MultiaddrNotSupported(/dns4/x/tcp/1)" or "Other(\"Connection refused\")".
  std::string debug() const;
  bool operator==(const TransportError&) const = default;
};

}  // namespace quibex::p2p
