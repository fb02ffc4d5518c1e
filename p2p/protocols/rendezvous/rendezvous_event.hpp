#pragma once
// What the rendezvous client reports to the owner of its swarm, and why it may refuse to send
// a registration at all.

#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/rendezvous/error_code.hpp"
#include "p2p/protocols/rendezvous/namespace.hpp"
#include "p2p/protocols/rendezvous/registration.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quibex::p2p::rendezvous {

enum class RegisterError {
  NoExternalAddresses,  // nothing to register: this node knows no address it is reachable at
  FailedToMakeRecord,   // the peer record could not be signed
};

// "NoExternalAddresses" / "FailedToMakeRecord".
std::string debug(RegisterError error);

struct Registered {
  PeerId rendezvous_node;
  Namespace ns;
  std::uint64_t ttl = 0;  // seconds, as the point answered
};

struct RegisterFailed {
  PeerId rendezvous_node;
  Namespace ns;
  ErrorCode error = ErrorCode::Unavailable;
};

struct Discovered {
  PeerId rendezvous_node;
  std::vector<Registration> registrations;
  Cookie cookie;
};

struct DiscoverFailed {
  PeerId rendezvous_node;
  std::optional<Namespace> ns;
  ErrorCode error = ErrorCode::Unavailable;
};

// A discovered registration's ttl ran out; its addresses are no longer offered for dials.
struct Expired {
  PeerId peer;
};

using Event = std::variant<Registered, RegisterFailed, Discovered, DiscoverFailed, Expired>;

}  // namespace quibex::p2p::rendezvous
