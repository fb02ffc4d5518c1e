#pragma once
// The rendezvous client: registers this node's external addresses at rendezvous points, takes
// registrations back off them, and discovers the peers registered there. Requests go to a
// point by its peer id (dialled when not connected); every registration and discovery ends in
// one event. The addresses of discovered peers are offered for dials of those peers until
// their registrations run out. It serves nobody: no inbound protocol.

#include "common/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/rendezvous/error_code.hpp"
#include "p2p/protocols/rendezvous/namespace.hpp"
#include "p2p/protocols/rendezvous/registration.hpp"
#include "p2p/protocols/rendezvous/rendezvous_event.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quibex::p2p::rendezvous {

namespace detail {
struct State;
}

class Behaviour final : public NetworkBehaviour {
 public:
  using Registered = rendezvous::Registered;
  using RegisterFailed = rendezvous::RegisterFailed;
  using Discovered = rendezvous::Discovered;
  using DiscoverFailed = rendezvous::DiscoverFailed;
  using Expired = rendezvous::Expired;
  using Event = rendezvous::Event;

  explicit Behaviour(Keypair identity);
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  // Registers this node's external addresses in a freshly signed peer record. Without an
  // external address nothing is sent and NoExternalAddresses comes back at once. An absent
  // ttl is left out of the request, so the point's default applies.
  Result<void, RegisterError> register_at(Namespace ns, PeerId rendezvous_node, std::optional<std::uint64_t> ttl);
  // Asks the point to forget this node's registration; the point does not answer.
  void unregister(Namespace ns, PeerId rendezvous_node);
  // Asks the point for registrations in `ns` (absent: every namespace), after `cookie` when
  // given, at most `limit` of them when given.
  void discover(std::optional<Namespace> ns, std::optional<Cookie> cookie, std::optional<std::uint64_t> limit,
                PeerId rendezvous_node);

  PollResult<Event> poll();

  void attach(SwarmContext& context) override;
  void on_swarm_event(const FromSwarm& event) override;
  Result<std::vector<Multiaddr>, ConnectionDenied> extra_dial_addresses(ConnectionId connection,
                                                                        const std::optional<PeerId>& peer,
                                                                        std::span<const Multiaddr> addresses,
                                                                        Endpoint role) override;
  bool keep_alive(ConnectionId connection) const override;

 private:
  std::shared_ptr<detail::State> state_;
};

}  // namespace quibex::p2p::rendezvous
