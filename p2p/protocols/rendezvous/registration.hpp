#pragma once
// What discovery hands back: the registrations a rendezvous point holds, each with the
// registered peer's verified record, and the cookie that asks the point for what came after.

#include "p2p/core/peer_record.hpp"
#include "p2p/protocols/rendezvous/namespace.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quibex::p2p::rendezvous {

// Opaque to the client: the point's own bookmark. The namespace is the one the discovery that
// returned it asked about (absent: every namespace).
struct Cookie {
  std::vector<std::uint8_t> bytes;
  std::optional<Namespace> ns;
  bool operator==(const Cookie&) const = default;
};

struct Registration {
  Namespace ns;
  PeerRecord record;
  std::uint64_t ttl = 0;  // seconds left, as the point said
};

}  // namespace quibex::p2p::rendezvous
