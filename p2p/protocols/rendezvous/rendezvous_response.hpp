#pragma once
// What the client makes of a point's answer. A status other than OK is the point's refusal; an
// answer of the wrong kind, or none where one was due, counts as Unavailable.

#include "common/result.hpp"
#include "p2p/protocols/rendezvous/error_code.hpp"
#include "p2p/protocols/rendezvous/registration.hpp"
#include "p2p/protocols/rendezvous/rendezvous_message.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quibex::p2p::rendezvous {

// The ttl a point assumes when none is named.
inline constexpr std::uint64_t kDefaultTtl = 2 * 60 * 60;

// The ttl the registration got: the point's, else the one asked for, else kDefaultTtl.
Result<std::uint64_t, ErrorCode> register_outcome(const std::optional<wire::Message>& response,
                                                  std::optional<std::uint64_t> requested_ttl);

struct DiscoverAnswer {
  std::vector<Registration> registrations;
  Cookie cookie;
};

// The registrations whose records open and that name a valid namespace (the others are dropped
// and logged at debug), each with its ttl or kDefaultTtl, and the point's cookie for the
// discovery in `ns`.
Result<DiscoverAnswer, ErrorCode> discover_outcome(const std::optional<wire::Message>& response,
                                                   const std::optional<Namespace>& ns);

}  // namespace quibex::p2p::rendezvous
