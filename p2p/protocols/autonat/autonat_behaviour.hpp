#pragma once
// AutoNAT v1 as a behaviour of the swarm. As a client it asks connected peers, now and then,
// to dial it back at its candidate addresses, and from their answers decides whether it is
// publicly reachable (a Public status confirms the address as external). As a server it dials
// peers back on their request, but only at addresses on the IP their request came from.

#include "p2p/protocols/autonat/autonat_config.hpp"
#include "p2p/protocols/autonat/autonat_event.hpp"
#include "p2p/protocols/autonat/nat_status.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quibex::p2p::autonat {

namespace detail {
struct State;
}

class Behaviour final : public NetworkBehaviour {
 public:
  using Event = std::variant<InboundProbe, OutboundProbe, StatusChanged>;

  explicit Behaviour(PeerId local, Config config = {});
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  const NatStatus& nat_status() const;
  // How many answers in a row have agreed with the current status, up to confidence_max.
  std::size_t confidence() const;

  void attach(SwarmContext& context) override;
  void on_swarm_event(const FromSwarm& event) override;
  std::vector<std::string> inbound_protocols(ConnectionId connection) const override;
  void on_inbound_stream(InboundStream stream) override;

  PollResult<Event> poll();

 private:
  std::shared_ptr<detail::State> state_;
};

}  // namespace quibex::p2p::autonat
