#pragma once
// The Kademlia DHT as a behaviour of the swarm. Queries are started by the calls below, which
// return at once; their progress and outcome come as OutboundQueryProgressed events. The node
// answers other peers' requests only in server mode, which it takes while the swarm has at
// least one confirmed external address.

#include "p2p/protocols/kad/kad_config.hpp"
#include "p2p/protocols/kad/kad_event.hpp"
#include "p2p/protocols/kad/memory_store.hpp"
#include "p2p/protocols/kad/routing_table.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p::kad {

namespace detail {
struct State;
}

class Behaviour final : public NetworkBehaviour {
 public:
  using Event = kad::Event;

  explicit Behaviour(Config config = {});
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  QueryId get_closest_peers(Key key);
  QueryId bootstrap();
  // Stores the record locally first; a refusal of the local store is returned at once.
  Result<QueryId, StoreError> put_record(Record record, Quorum quorum);
  // A record in the local store is the first one found.
  QueryId get_record(Key key);
  // Records this node as a provider locally first; a refusal is returned at once.
  Result<QueryId, StoreError> start_providing(Key key);
  // Providers in the local store count as found.
  QueryId get_providers(Key key);
  void add_address(const PeerId& peer, const Multiaddr& address);

  Mode mode() const;
  // Available once attached to a swarm.
  MemoryStore& store();
  const RoutingTable& routing_table() const;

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
  std::shared_ptr<detail::State> state_;
};

}  // namespace quibex::p2p::kad
