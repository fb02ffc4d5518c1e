#pragma once
// The node's protocols composed into the one behaviour its swarm drives, in this order:
// Kademlia, Gossipsub, Identify, Ping, Rendezvous client, Circuit Relay client, DCUtR,
// AutoNAT (present only in privacy mode Normal) and the chunk protocol.

#include "engine/chunk_protocol.hpp"
#include "engine/timings.hpp"
#include "p2p/protocols/gossipsub/gossipsub_behaviour.hpp"
#include "p2p/protocols/identify/identify_behaviour.hpp"
#include "p2p/protocols/kad/kad_behaviour.hpp"
#include "p2p/protocols/ping/ping_behaviour.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/swarm/composed_behaviour.hpp"

#include <memory>
#include <optional>

namespace quibex::engine {

// A member whose protocol this node does not speak yet: it offers nothing and reports nothing.
template <class Tag>
class InertBehaviour final : public p2p::NetworkBehaviour {
 public:
  struct Event {};
  void attach(p2p::SwarmContext&) override {}
  p2p::PollResult<Event> poll() { return std::nullopt; }
};

using KademliaBehaviour = p2p::kad::Behaviour;
using GossipsubBehaviour = p2p::gossipsub::Behaviour;
using RendezvousBehaviour = InertBehaviour<struct RendezvousTag>;
using RelayClientBehaviour = InertBehaviour<struct RelayClientTag>;
using DcutrBehaviour = InertBehaviour<struct DcutrTag>;
using AutonatBehaviour = InertBehaviour<struct AutonatTag>;
using ChunkBehaviour = p2p::request_response::RequestResponse<ChunkCodec>;

using EngineBehaviourBase =
    p2p::ComposedBehaviour<KademliaBehaviour, GossipsubBehaviour, p2p::identify::Behaviour, p2p::ping::Behaviour,
                           RendezvousBehaviour, RelayClientBehaviour, DcutrBehaviour, AutonatBehaviour, ChunkBehaviour>;

// The position of each member, which is also the index of its event in EngineBehaviourEvent.
enum class Member : std::size_t {
  Kademlia = 0,
  Gossipsub,
  Identify,
  Ping,
  Rendezvous,
  RelayClient,
  Dcutr,
  Autonat,
  ChunkProtocol,
};

class EngineBehaviour final : public EngineBehaviourBase {
 public:
  using EngineBehaviourBase::EngineBehaviourBase;

  KademliaBehaviour& kademlia() { return *member<0>(); }
  GossipsubBehaviour& gossipsub() { return *member<1>(); }
  p2p::identify::Behaviour& identify() { return *member<2>(); }
  p2p::ping::Behaviour& ping() { return *member<3>(); }
  RendezvousBehaviour& rendezvous() { return *member<4>(); }
  RelayClientBehaviour& relay_client() { return *member<5>(); }
  DcutrBehaviour& dcutr() { return *member<6>(); }
  // Null outside privacy mode Normal.
  AutonatBehaviour* autonat() { return member<7>(); }
  ChunkBehaviour& chunk_protocol() { return *member<8>(); }
};

using EngineBehaviourEvent = EngineBehaviour::Event;

// The chunk protocol, inbound and outbound, with its time-out (90 s nominal) and 100 streams
// per connection.
std::unique_ptr<ChunkBehaviour> build_chunk_behaviour(const Timings& timings);

}  // namespace quibex::engine
