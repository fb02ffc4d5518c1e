#pragma once
// What this node believes about its own reachability.

#include "p2p/core/multiaddr.hpp"

#include <string>

namespace quibex::p2p::autonat {

class NatStatus {
 public:
  enum class Kind { Unknown, Private, Public };

  NatStatus() = default;  // Unknown
  static NatStatus Public(Multiaddr address) { return NatStatus(Kind::Public, std::move(address)); }
  static NatStatus Private() { return NatStatus(Kind::Private, {}); }
  static NatStatus Unknown() { return NatStatus(); }

  Kind kind() const { return kind_; }
  bool is_public() const { return kind_ == Kind::Public; }
  // The address a server reached; empty unless Public.
  const Multiaddr& address() const { return address_; }

  // "Unknown", "Private", "Public(/ip4/1.2.3.4/tcp/4001)".
  std::string debug() const;

  bool operator==(const NatStatus&) const = default;

 private:
  NatStatus(Kind kind, Multiaddr address) : kind_(kind), address_(std::move(address)) {}

  Kind kind_ = Kind::Unknown;
  Multiaddr address_;
};

}  // namespace quibex::p2p::autonat
