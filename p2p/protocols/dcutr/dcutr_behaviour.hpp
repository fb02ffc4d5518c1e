#pragma once
// DCUtR as a behaviour of the swarm: turns a relayed connection into a direct one. The side
// that accepted the relayed connection starts the exchange on it; both sides then dial each
// other at the addresses swapped, up to three times, and report the outcome.

#include "common/result.hpp"
#include "p2p/protocols/dcutr/dcutr_error.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quibex::p2p::dcutr {

namespace detail {
struct State;
}

// The most direct dials made for one relayed connection.
inline constexpr std::uint8_t kMaxAttempts = 3;

class Behaviour final : public NetworkBehaviour {
 public:
  struct Event {
    PeerId remote_peer_id;
    Result<ConnectionId, Error> result;  // the direct connection
  };

  explicit Behaviour(PeerId local);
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

}  // namespace quibex::p2p::dcutr
