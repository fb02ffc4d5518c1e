#pragma once
// Gossipsub as a behaviour of the swarm: one long-lived outbound stream per peer that speaks
// it (our subscriptions first, then everything we send), the peer's inbound stream for what it
// sends; a mesh per subscribed topic kept between D_low and D_high in the heartbeat, fanout
// for topics we only publish to, IHAVE/IWANT gossip from the message cache, and explicit peers
// that get every message of their topics, stay out of the mesh and are dialled again when
// they drop. Messages are signed by us and checked strictly.

#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/protocols/gossipsub/gossipsub_config.hpp"
#include "p2p/protocols/gossipsub/gossipsub_error.hpp"
#include "p2p/protocols/gossipsub/gossipsub_event.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace quibex::p2p::gossipsub {

namespace detail {
struct State;
}

// Every call, like the swarm's own, comes from the swarm's strand.
class Behaviour final : public NetworkBehaviour {
 public:
  using Event = gossipsub::Event;

  Behaviour(Keypair signing_key, Config config);
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  // Joins the topic and tells the connected peers; subscribing twice changes nothing.
  Result<void, SubscriptionError> subscribe(const std::string& topic);
  Result<MessageId, PublishError> publish(const std::string& topic, std::vector<std::uint8_t> data);
  void add_explicit_peer(const PeerId& peer);

  // Who is in our mesh of the topic.
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  // RPCs dropped so far because a peer's queue was full.
  std::size_t dropped_rpcs() const;

  void attach(SwarmContext& context) override;
  void on_swarm_event(const FromSwarm& event) override;
  std::vector<std::string> inbound_protocols(ConnectionId connection) const override;
  void on_inbound_stream(InboundStream stream) override;
  bool keep_alive(ConnectionId connection) const override;

  PollResult<Event> poll();

 private:
  std::shared_ptr<detail::State> state_;
};

}  // namespace quibex::p2p::gossipsub
