#pragma once
// The gossip layer's state, shared by the behaviour and its stream coroutines (which hold it
// past the behaviour's end and check `alive`): the peers and their outbound queues, the
// meshes, fanout, back-offs and caches, and what inbound RPCs and the heartbeat do to them.
// Internal to the behaviour; touched on the swarm's strand only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "p2p/core/bounded_peer_set.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/gossipsub/gossipsub_codec.hpp"
#include "p2p/protocols/gossipsub/gossipsub_config.hpp"
#include "p2p/protocols/gossipsub/gossipsub_event.hpp"
#include "p2p/protocols/gossipsub/message_cache.hpp"
#include "p2p/protocols/gossipsub/seen_cache.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/notifier.hpp"

namespace quibex::p2p::gossipsub::detail {

using Clock = std::chrono::steady_clock;

// What we know of one connected peer.
struct Peer {
  explicit Peer(boost::asio::any_io_executor strand) : wake(std::move(strand)) {}

  std::set<ConnectionId> connections;
  bool outbound = false;  // we dialled its first connection
  std::set<std::string> topics;
  std::size_t foreign_topics = 0;  // of `topics`, those we did not join
  std::deque<std::vector<std::uint8_t>> queue;  // framed RPCs for its stream
  p2p::detail::Notifier wake;
  std::optional<ConnectionId> writer;  // the connection our stream to it is on (or opening on)
  bool unsupported = false;
  bool gone = false;
  std::size_t failed_streams = 0;  // ours that broke; a few are opened again, then we give up
};

inline constexpr std::size_t kMaxStreamFailures = 5;

struct State {
  State(Keypair k, Config c);

  Keypair key;
  PeerId local;
  Config config;
  SwarmContext* context = nullptr;
  bool alive = true;
  std::unique_ptr<boost::asio::steady_timer> heartbeat_timer;
  std::size_t ticks = 0;

  std::unordered_map<PeerId, std::shared_ptr<Peer>> peers;
  std::unordered_map<ConnectionId, PeerId> connections;
  std::set<std::string> subscribed;
  std::map<std::string, std::unordered_set<PeerId>> mesh;
  std::map<std::string, std::unordered_set<PeerId>> fanout;
  std::map<std::string, Clock::time_point> fanout_last_publish;
  std::map<std::string, std::unordered_map<PeerId, Clock::time_point>> backoff;  // topic, peer: until
  BoundedPeerSet explicit_peers;
  std::size_t foreign_subscriptions = 0;  // the peers' foreign topics together
  MessageCache mcache;
  SeenCache seen;
  std::uint64_t sequence_number;
  std::size_t dropped = 0;
  std::mt19937_64 random;
  std::deque<std::variant<Event, SwarmAction>> queue;

  // Hands an event or action to the next poll.
  void report(std::variant<Event, SwarmAction> item);
  std::shared_ptr<Peer> find(const PeerId& peer) const;
  // Queues an RPC for the peer's stream; false when it cannot take it (a full queue counts
  // in `dropped`).
  bool send(const PeerId& peer_id, const Rpc& rpc);
  bool backing_off(const std::string& topic, const PeerId& peer) const;
  // The peer speaks the protocol and joined the topic.
  bool speaks(const PeerId& peer_id, const std::string& topic) const;
  // Peers in `topic` that may join a mesh or fanout (or, `for_gossip`, hear IHAVE: a back-off
  // keeps a peer out of the mesh, not out of gossip), in random order.
  std::vector<PeerId> candidates(const std::string& topic, const std::unordered_set<PeerId>& exclude,
                                 bool for_gossip = false);
  void graft(const std::string& topic, const PeerId& peer);
  // A PRUNE for the peer, whose back-off starts now.
  Prune prune_for(const std::string& topic, const PeerId& peer);
  // Sends the message to each peer of `targets` except those in `skip`; how many queues took it.
  std::size_t deliver(const RawMessage& raw, const std::unordered_set<PeerId>& targets,
                      const std::unordered_set<PeerId>& skip);
  // The explicit peers that joined the topic.
  std::unordered_set<PeerId> explicit_in(const std::string& topic) const;

  // One RPC from the peer, answered (GRAFT, PRUNE, IWANT, messages) on the peer's queue.
  void handle_rpc(const PeerId& peer_id, const Rpc& rpc);
  void handle_subscription(const PeerId& peer_id, Peer& peer, const Subscription& subscription, Rpc& reply);
  void handle_message(const PeerId& propagation, const RawMessage& raw);
  void handle_graft(const PeerId& peer, const std::string& topic, Rpc& reply);
  void handle_prune(const PeerId& peer, const Prune& prune);
  // We joined the topic: peers that follow it no longer count it as foreign.
  void joined(const std::string& topic);
  // The peer's last connection closed: it leaves every mesh, fanout and count.
  void forget_peer(const PeerId& peer_id);

  // Mesh and fanout upkeep, gossip, cache shifts and explicit-peer dials, once a heartbeat.
  void heartbeat();
  // Keeps the mesh of a subscribed topic between D_low and D_high, with D_out peers we dialled.
  void maintain_mesh(const std::string& topic, std::unordered_map<PeerId, Rpc>& out);
  void maintain_fanout(Clock::time_point now);
  void emit_gossip(const std::string& topic, const std::unordered_set<PeerId>& members,
                   std::unordered_map<PeerId, Rpc>& out);
};

}  // namespace quibex::p2p::gossipsub::detail
