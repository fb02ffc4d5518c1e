#pragma once
// The Circuit Relay v2 client: a transport that dials peers through relays and listens at
// relays (by reserving a slot there and renewing it), and the behaviour that does the protocol
// work for it on the swarm's strand. The two share their state, so they are made together and
// installed together: the transport with add_transport (after TCP), the behaviour as a member
// of the swarm's behaviour.

#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/relay/relay_limit.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/transport/transport.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quibex::p2p::relay {

// A relay accepted a reservation (the first, or a renewal of it).
struct ReservationReqAccepted {
  PeerId relay_peer_id;
  bool renewal = false;
  std::optional<Limit> limit;
};

// A circuit this node asked for is open; the connection over it is being secured.
struct OutboundCircuitEstablished {
  PeerId relay_peer_id;
  std::optional<Limit> limit;
};

// A relay brought a circuit from another peer to this node.
struct InboundCircuitEstablished {
  PeerId src_peer_id;
  std::optional<Limit> limit;
};

namespace detail {
struct State;
}

class Behaviour final : public NetworkBehaviour {
 public:
  using Event = std::variant<ReservationReqAccepted, OutboundCircuitEstablished, InboundCircuitEstablished>;

  explicit Behaviour(std::shared_ptr<detail::State> state);
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  void attach(SwarmContext& context) override;
  void on_swarm_event(const FromSwarm& event) override;
  std::vector<std::string> inbound_protocols(ConnectionId connection) const override;
  void on_inbound_stream(InboundStream stream) override;
  bool keep_alive(ConnectionId connection) const override;

  PollResult<Event> poll();

 private:
  std::shared_ptr<detail::State> state_;
};

struct Client {
  std::unique_ptr<Transport> transport;
  std::unique_ptr<Behaviour> behaviour;
};

Client make_client(PeerId local_peer);

}  // namespace quibex::p2p::relay
