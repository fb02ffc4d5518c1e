#pragma once
// Ping as a behaviour of the swarm: measures the round trip of every connection at once and
// then every `interval` on one long-lived stream, and echoes the remote's pings. Ping never
// keeps a connection open by itself.

#include "p2p/protocols/ping/ping_config.hpp"
#include "p2p/protocols/ping/ping_event.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quibex::p2p::ping {

namespace detail {
struct State;
}

class Behaviour final : public NetworkBehaviour {
 public:
  using Event = ping::Event;

  explicit Behaviour(Config config = {});
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  void attach(SwarmContext& context) override;
  void on_swarm_event(const FromSwarm& event) override;
  std::vector<std::string> inbound_protocols(ConnectionId connection) const override;
  void on_inbound_stream(InboundStream stream) override;

  PollResult<Event> poll();

 private:
  std::shared_ptr<detail::State> state_;
};

}  // namespace quibex::p2p::ping
