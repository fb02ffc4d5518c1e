#pragma once
// Everything the network loop owns: the swarm and the state of the node's network. Only the
// loop's task touches it.

#include "common/async/channel.hpp"
#include "engine/dht/dht_command.hpp"
#include "engine/dht/engine_behaviour.hpp"
#include "engine/dht/gossip_forwarder.hpp"
#include "engine/dht/parked_replies.hpp"
#include "engine/dht/privacy_mode.hpp"
#include "engine/timings.hpp"
#include "p2p/core/address_book.hpp"
#include "p2p/core/bounded_peer_set.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/swarm.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quibex::engine {

using EngineSwarm = p2p::Swarm<EngineBehaviour>;
using SwarmEvent = EngineSwarm::Event;

// A registration at a seed that failed: when it is tried again, and how often in a row it failed.
struct RegistrationRetry {
  std::chrono::steady_clock::time_point due;
  unsigned failures = 0;
};

// As many as the address book keeps peers (rust-libp2p's peer store).
inline constexpr std::size_t kMaxDiscoveredPeers = 1000;

struct LoopState {
  LoopState(std::unique_ptr<EngineSwarm> node_swarm, p2p::rendezvous::Namespace node_namespace,
            async::Receiver<DhtCommand> command_receiver, async::Sender<PubsubMessage> gossip_sender,
            std::shared_ptr<const Timings> node_timings)
      : swarm(std::move(node_swarm)),
        rendezvous_namespace(std::move(node_namespace)),
        commands(std::move(command_receiver)),
        gossip(std::move(gossip_sender), swarm->core().remote_waker()),
        local_peer(swarm->local_peer_id()),
        timings(std::move(node_timings)) {}

  std::unique_ptr<EngineSwarm> swarm;
  std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> seed_peers;  // bootstrap order
  p2p::rendezvous::Namespace rendezvous_namespace;
  std::optional<std::string> deferred_advertise_ip;
  async::Receiver<DhtCommand> commands;

  std::unordered_map<p2p::kad::QueryId, Reply<void>> pending_put_records;
  std::unordered_map<p2p::kad::QueryId, Reply<std::optional<Bytes>>> pending_get_records;
  std::unordered_map<p2p::request_response::OutboundRequestId, Reply<Bytes>> pending_chunk_requests;
  std::unordered_map<p2p::kad::QueryId, Reply<std::vector<p2p::PeerId>>> pending_provider_queries;
  p2p::AddressBook peer_addresses;  // from Identify, oldest first; bounded per peer and in peers
  std::unordered_map<p2p::PeerId, std::vector<Reply<void>>> connection_waiters;
  std::unordered_set<p2p::PeerId> identified_peers;
  ParkedReplies identify_waiters;
  std::unordered_map<p2p::PeerId, p2p::Multiaddr> relay_addrs;
  std::unordered_set<p2p::PeerId> rendezvous_registered;
  std::unordered_set<p2p::PeerId> rendezvous_inflight;
  // When each registration is due for renewal, well before the point forgets it.
  std::unordered_map<p2p::PeerId, std::chrono::steady_clock::time_point> rendezvous_renewals;
  // Seeds that stay connected while their registration keeps failing.
  std::unordered_map<p2p::PeerId, RegistrationRetry> rendezvous_retries;
  // Seeds whose registration was refused for want of an external address.
  std::unordered_set<p2p::PeerId> rendezvous_awaiting_address;
  // Peers dialled once through discovery. One forgotten here is dialled again when found again.
  p2p::BoundedPeerSet discovered_peers{kMaxDiscoveredPeers};
  // Direct dials started for parked connection waiters; their failure tries the relays next.
  std::unordered_map<p2p::PeerId, p2p::ConnectionId> direct_dials;

  GossipForwarder gossip;
  p2p::PeerId local_peer;
  PrivacyMode privacy_mode = PrivacyMode::Normal;
  std::shared_ptr<const Timings> timings;
};

}  // namespace quibex::engine
