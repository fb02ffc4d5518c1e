#pragma once
// The node's protocols composed into the one behaviour its swarm drives, in this order:
// Kademlia, Gossipsub, Identify, Ping, Rendezvous client, Circuit Relay client, DCUtR,
// AutoNAT (present only in privacy mode Normal) and the chunk protocol. DCUtR, too, is
// switched off in the privacy modes.

#include "engine/chunk_protocol.hpp"
#include "engine/timings.hpp"
#include "p2p/protocols/autonat/autonat_behaviour.hpp"
#include "p2p/protocols/dcutr/dcutr_behaviour.hpp"
#include "p2p/protocols/gossipsub/gossipsub_behaviour.hpp"
#include "p2p/protocols/identify/identify_behaviour.hpp"
#include "p2p/protocols/kad/kad_behaviour.hpp"
#include "p2p/protocols/ping/ping_behaviour.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/protocols/rendezvous/rendezvous_client.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/swarm/composed_behaviour.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace quibex::engine {

using KademliaBehaviour = p2p::kad::Behaviour;
using GossipsubBehaviour = p2p::gossipsub::Behaviour;
using RendezvousBehaviour = p2p::rendezvous::Behaviour;
using RelayClientBehaviour = p2p::relay::Behaviour;
using DcutrBehaviour = p2p::dcutr::Behaviour;
using AutonatBehaviour = p2p::autonat::Behaviour;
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
  // Null in the privacy modes, which never trade a relayed connection for a direct one.
  DcutrBehaviour* dcutr() { return member<6>(); }
  // Null outside privacy mode Normal.
  AutonatBehaviour* autonat() { return member<7>(); }
  ChunkBehaviour& chunk_protocol() { return *member<8>(); }
};

using EngineBehaviourEvent = EngineBehaviour::Event;

// The chunk protocol, inbound and outbound, with its time-out (90 s nominal) and 100 streams
// per connection; other nodes' requests are answered from `chunk_folder`.
std::unique_ptr<ChunkBehaviour> build_chunk_behaviour(const Timings& timings,
                                                      std::optional<std::filesystem::path> chunk_folder);

}  // namespace quibex::engine
