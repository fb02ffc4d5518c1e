#pragma once
// Identify as a behaviour of the swarm: asks the remote of every connection who it is (at once
// and then every `interval`), answers the same question, and takes the news peers push. What
// peers say is reported as events; their listen addresses are kept for later dials, and the
// address they saw us at becomes a candidate external address.

#include "p2p/protocols/identify/identify_config.hpp"
#include "p2p/protocols/identify/identify_event.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p::identify {

namespace detail {
struct State;
}

class Behaviour final : public NetworkBehaviour {
 public:
  using Event = identify::Event;

  explicit Behaviour(Config config = {});
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  void attach(SwarmContext& context) override;
  void on_swarm_event(const FromSwarm& event) override;
  Result<std::vector<Multiaddr>, ConnectionDenied> extra_dial_addresses(ConnectionId connection,
                                                                        const std::optional<PeerId>& peer,
                                                                        std::span<const Multiaddr> addresses,
                                                                        Endpoint role) override;
  std::vector<std::string> inbound_protocols(ConnectionId connection) const override;
  void on_inbound_stream(InboundStream stream) override;
  bool keep_alive(ConnectionId connection) const override;

  PollResult<Event> poll();

 private:
  void push_to_identified_peers();

  std::shared_ptr<detail::State> state_;
};

}  // namespace quibex::p2p::identify
