/*
 * Decides which peers get each message and control entry, driven by inbound RPCs and by a periodic
 * heartbeat. handle_rpc passes the parts of an RPC to the handlers, which change the shared
 * meshes, back-offs and caches and gather control answers in one reply. heartbeat repairs the
 * meshes and fanout and gathers one RPC per peer. Both end in send, which frames an RPC and queues
 * it for the peer's stream, while report queues events and dials for the owner's poll. context has
 * to be set before anything is reported.
 */
#include "p2p/protocols/gossipsub/gossipsub_state.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/log.hpp"

namespace quibex::p2p::gossipsub::detail {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::gossipsub");
  return instance;
}

// Message ids are made of source and number, so starting from the wall clock instead of zero keeps
// a restarted node from reusing the ids of its earlier run, as long as the clock has moved on.
std::uint64_t initial_sequence_number() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// The later members read key and config, not the moved-from parameters, which works because those
// two are declared ahead of them.
State::State(Keypair k, Config c)
    : key(std::move(k)),
      local(PeerId::from_public_key(key.public_key())),
      config(std::move(c)),
      explicit_peers(config.max_explicit_peers),
      mcache(config.history_length, config.history_gossip),
      seen(config.duplicate_cache_time),
      sequence_number(initial_sequence_number()),
      random(std::random_device{}()) {}

void State::report(std::variant<Event, SwarmAction> item) {
  // Queued before the wake, so that the poll it leads to finds the item.
  queue.push_back(std::move(item));
  context->wake();
}

std::shared_ptr<Peer> State::find(const PeerId& peer) const {
  auto it = peers.find(peer);
  return it == peers.end() ? nullptr : it->second;
}

bool State::send(const PeerId& peer_id, const Rpc& rpc) {
  auto peer = find(peer_id);
  // Callers rely on the empty test: a reply or heartbeat RPC with nothing in it puts no frame on
  // the wire and does not count as dropped.
  if (!peer || peer->unsupported || rpc.empty()) return false;
  if (peer->queue.size() >= config.max_queued_rpcs) {
    ++dropped;
    logger()->debug("queue to {} is full: RPC dropped", peer_id.to_string());
    return false;
  }
  peer->queue.push_back(frame_rpc(rpc));
  peer->wake.notify();
  return true;
}

bool State::backing_off(const std::string& topic, const PeerId& peer) const {
  auto it = backoff.find(topic);
  if (it == backoff.end()) return false;
  auto until = it->second.find(peer);
  // An expired entry stops counting at once, even though heartbeat removes it later.
  return until != it->second.end() && Clock::now() < until->second;
}

bool State::speaks(const PeerId& peer_id, const std::string& topic) const {
  auto peer = find(peer_id);
  return peer && !peer->unsupported && peer->topics.count(topic) != 0;
}

std::vector<PeerId> State::candidates(const std::string& topic, const std::unordered_set<PeerId>& exclude,
                                      bool for_gossip) {
  std::vector<PeerId> out;
  for (const auto& [id, peer] : peers) {
    if (!speaks(id, topic) || exclude.count(id) || explicit_peers.count(id)) continue;
    if (!for_gossip && backing_off(topic, id)) continue;
    out.push_back(id);
  }
  // Callers take peers from the front until they have enough, so the shuffle is what makes their
  // choice random.
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

void State::graft(const std::string& topic, const PeerId& peer) {
  // The peer counts as a member before it has answered; if it refuses, its PRUNE takes it out
  // again in handle_prune.
  mesh[topic].insert(peer);
  Rpc rpc;
  rpc.graft.push_back(topic);
  send(peer, rpc);
}

Prune State::prune_for(const std::string& topic, const PeerId& peer) {
  // We hold the back-off ourselves at full precision, but the wire carries whole seconds: 1500 ms
  // is kept as 1.5 s and announced as 1.
  backoff[topic][peer] = Clock::now() + config.prune_backoff;
  return Prune{topic, static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(config.prune_backoff).count())};
}

std::size_t State::deliver(const RawMessage& raw, const std::unordered_set<PeerId>& targets,
                           const std::unordered_set<PeerId>& skip) {
  Rpc rpc;
  rpc.messages.push_back(raw);
  std::size_t taken = 0;
  for (const auto& peer : targets) {
    if (skip.count(peer)) continue;
    if (send(peer, rpc)) ++taken;
  }
  return taken;
}

std::unordered_set<PeerId> State::explicit_in(const std::string& topic) const {
  std::unordered_set<PeerId> out;
  for (const auto& peer : explicit_peers) {
    if (speaks(peer, topic)) out.insert(peer);
  }
  return out;
}

void State::handle_subscription(const PeerId& peer_id, Peer& peer, const Subscription& subscription, Rpc& reply) {
  const auto& topic = subscription.topic;
  const bool ours = subscribed.count(topic) != 0;
  if (subscription.subscribe) {
    // A repeat must end here, or the foreign counts would rise twice and fall only once when the
    // peer leaves the topic.
    if (peer.topics.count(topic)) return;
    if (!ours) {
      // Both limits apply only to topics we did not join. With the default of 100 per peer, the
      // 101st is neither stored nor reported.
      if (peer.foreign_topics >= config.max_foreign_topics_per_peer ||
          foreign_subscriptions >= config.max_foreign_subscriptions) {
        return;
      }
      ++peer.foreign_topics;
      ++foreign_subscriptions;
    }
    peer.topics.insert(topic);
    report(Event(Subscribed{peer_id, topic}));
    if (!ours) return;
    auto& members = mesh[topic];
    // Grafts at once only while the mesh is below D_low, five by default; from there on growth is
    // left to the heartbeat and to peers that graft us.
    if (!explicit_peers.count(peer_id) && !members.count(peer_id) && members.size() < config.mesh_n_low &&
        !backing_off(topic, peer_id)) {
      members.insert(peer_id);
      reply.graft.push_back(topic);
    }
  } else {
    // Also covers a topic ignored over the limits: it was never stored, so the counts below must
    // not be lowered for it.
    if (!peer.topics.erase(topic)) return;
    if (!ours) {
      --peer.foreign_topics;
      --foreign_subscriptions;
    }
    if (auto it = mesh.find(topic); it != mesh.end()) it->second.erase(peer_id);
    if (auto it = fanout.find(topic); it != fanout.end()) it->second.erase(peer_id);
    report(Event(Unsubscribed{peer_id, topic}));
  }
}

// Meant to run once per topic joined. A second call would lower the counts again for topics that
// have already left them.
void State::joined(const std::string& topic) {
  for (auto& [id, peer] : peers) {
    if (!peer->topics.count(topic)) continue;
    --peer->foreign_topics;
    --foreign_subscriptions;
  }
}

void State::forget_peer(const PeerId& peer_id) {
  auto it = peers.find(peer_id);
  if (it == peers.end()) return;
  // Must come before the erase, while the peer's own count can still be read. Back-offs are left
  // alone, so reconnecting does not lift them.
  foreign_subscriptions -= it->second->foreign_topics;
  for (auto& [topic, members] : mesh) members.erase(peer_id);
  for (auto& [topic, members] : fanout) members.erase(peer_id);
  peers.erase(it);
}

void State::handle_message(const PeerId& propagation, const RawMessage& raw) {
  auto valid = validate_strict(raw);
  if (!valid) {
    logger()->debug("message from {} refused: {}", propagation.to_string(), valid.error());
    return;
  }
  GossipMessage message = std::move(valid).value();
  const auto id = message_id(message);
  // Recorded only after validation, so that a refused copy does not block a valid message with the
  // same id. A message for a topic we have not joined is marked as seen too, but is not cached,
  // forwarded or reported.
  if (!seen.insert(id)) return;
  if (!subscribed.count(message.topic)) return;
  mcache.put(id, raw);
  // A copy, because the explicit peers added next must not become mesh members.
  std::unordered_set<PeerId> targets = mesh[message.topic];
  for (const auto& peer : explicit_in(message.topic)) targets.insert(peer);
  // The peer that handed it over and the signer already have the message.
  std::unordered_set<PeerId> skip{propagation};
  if (message.source) skip.insert(*message.source);
  deliver(raw, targets, skip);
  // Comes last because it moves the message, whose topic and source are needed above.
  report(Event(Message{propagation, id, std::move(message)}));
}

void State::handle_graft(const PeerId& peer, const std::string& topic, Rpc& reply) {
  if (!subscribed.count(topic)) return;
  // Refusing goes through prune_for, so a peer that grafts too early has its back-off started
  // afresh.
  if (explicit_peers.count(peer) || backing_off(topic, peer)) {
    mesh[topic].erase(peer);
    reply.prune.push_back(prune_for(topic, peer));
    return;
  }
  // No upper limit is checked here; a mesh that outgrows D_high is cut back at the next heartbeat.
  mesh[topic].insert(peer);
}

void State::handle_prune(const PeerId& peer, const Prune& prune) {
  auto it = mesh.find(prune.topic);
  // A back-off only matters for a mesh we keep.
  if (it == mesh.end()) return;
  it->second.erase(peer);
  const auto pause = prune.backoff_seconds
                         ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(*prune.backoff_seconds))
                         : config.prune_backoff;
  backoff[prune.topic][peer] = Clock::now() + pause;
}

// The order matters. Subscriptions come first so that later parts see the peer's current topics,
// and messages come before IHAVE so that an id delivered in this same RPC is not asked for. With a
// GRAFT and a PRUNE for one topic, the PRUNE has the last word.
void State::handle_rpc(const PeerId& peer_id, const Rpc& rpc) {
  auto peer = find(peer_id);
  if (!peer) return;
  Rpc reply;
  for (const auto& subscription : rpc.subscriptions) handle_subscription(peer_id, *peer, subscription, reply);
  for (const auto& raw : rpc.messages) handle_message(peer_id, raw);
  for (const auto& ihave : rpc.ihave) {
    if (!subscribed.count(ihave.topic)) continue;
    for (const auto& id : ihave.ids) {
      // The cap spans the whole RPC: the break leaves one IHAVE entry, and the following ones stop
      // at their first id.
      if (reply.iwant.size() >= config.max_iwant_ids) break;
      if (!seen.contains(id)) reply.iwant.push_back(id);
    }
  }
  for (const auto& id : rpc.iwant) {
    const auto* cached = mcache.get(id);
    if (!cached) continue;
    // One RPC per message, so that many cached messages do not add up to one huge frame.
    Rpc answer;
    answer.messages.push_back(*cached);
    send(peer_id, answer);
  }
  for (const auto& topic : rpc.graft) handle_graft(peer_id, topic, reply);
  for (const auto& prune : rpc.prune) handle_prune(peer_id, prune);
  send(peer_id, reply);
}

void State::maintain_mesh(const std::string& topic, std::unordered_map<PeerId, Rpc>& out) {
  auto& members = mesh[topic];
  for (auto it = members.begin(); it != members.end();) {
    // Drops members that left, turned out not to speak the protocol, or have since become explicit
    // peers.
    it = speaks(*it, topic) && !explicit_peers.count(*it) ? std::next(it) : members.erase(it);
  }
  auto add = [&](const PeerId& peer) {
    members.insert(peer);
    out[peer].graft.push_back(topic);
  };
  // The gap between the limits keeps the mesh from changing at every beat: with the defaults, four
  // members are filled up to six, while five are left as they are.
  if (members.size() < config.mesh_n_low) {
    for (const auto& peer : candidates(topic, members)) {
      if (members.size() >= config.mesh_n) break;
      add(peer);
    }
  }
  if (members.size() > config.mesh_n_high) {
    std::vector<PeerId> shuffled(members.begin(), members.end());
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    // Outbound peers first, up to D_out, so that the ones we keep are not all inbound.
    std::stable_partition(shuffled.begin(), shuffled.end(), [&, kept = std::size_t{0}](const PeerId& peer) mutable {
      auto entry = find(peer);
      return entry && entry->outbound && kept++ < config.mesh_outbound_min;
    });
    // With the defaults, thirteen members are cut to six and seven get a PRUNE. The back-off that
    // prune_for starts also keeps them out of the candidates for the outbound top-up below.
    for (std::size_t i = config.mesh_n; i < shuffled.size(); ++i) {
      members.erase(shuffled[i]);
      out[shuffled[i]].prune.push_back(prune_for(topic, shuffled[i]));
    }
  }
  std::size_t outbound = 0;
  for (const auto& peer : members) {
    if (auto entry = find(peer); entry && entry->outbound) ++outbound;
  }
  // May take the mesh past D: six members that all dialled us gain two outbound peers and become
  // eight.
  if (members.size() >= config.mesh_n_low && outbound < config.mesh_outbound_min) {
    for (const auto& peer : candidates(topic, members)) {
      if (outbound >= config.mesh_outbound_min) break;
      if (auto entry = find(peer); entry && entry->outbound) {
        add(peer);
        ++outbound;
      }
    }
  }
}

void State::maintain_fanout(Clock::time_point now) {
  for (auto it = fanout_last_publish.begin(); it != fanout_last_publish.end();) {
    if (now - it->second > config.fanout_ttl) {
      // The members go together with the time of the last publish, so an expired topic leaves
      // nothing in either map.
      fanout.erase(it->first);
      it = fanout_last_publish.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [topic, members] : fanout) {
    for (auto it = members.begin(); it != members.end();) it = speaks(*it, topic) ? std::next(it) : members.erase(it);
    // candidates returns its own list, so inserting into members while walking it is fine.
    for (const auto& peer : candidates(topic, members)) {
      if (members.size() >= config.mesh_n) break;
      members.insert(peer);
    }
  }
}

void State::emit_gossip(const std::string& topic, const std::unordered_set<PeerId>& members,
                        std::unordered_map<PeerId, Rpc>& out) {
  auto ids = mcache.gossip_ids(topic);
  if (ids.empty()) return;
  std::size_t sent = 0;
  // Mesh members are excluded because they get the full messages; the ids are for peers that
  // follow the topic outside it.
  for (const auto& peer : candidates(topic, members, /*for_gossip=*/true)) {
    if (sent++ >= config.gossip_lazy) break;
    out[peer].ihave.push_back(IHave{topic, ids});
  }
}

void State::heartbeat() {
  const auto now = Clock::now();
  ++ticks;
  // Collected per peer across all topics, so that GRAFT, PRUNE and IHAVE for one peer travel in a
  // single RPC.
  std::unordered_map<PeerId, Rpc> out;
  for (const auto& topic : subscribed) maintain_mesh(topic, out);
  maintain_fanout(now);
  // Runs after the upkeep, so that peers grafted in this beat count as members and are not sent
  // IHAVE as well.
  for (const auto& topic : subscribed) emit_gossip(topic, mesh[topic], out);
  for (const auto& [topic, members] : fanout) emit_gossip(topic, members, out);
  for (const auto& [peer, rpc] : out) send(peer, rpc);

  // Shifted only after the gossip, so that the ids announced above come from the window as it
  // stood during this beat.
  mcache.shift();
  seen.expire(now);
  for (auto it = backoff.begin(); it != backoff.end();) {
    std::erase_if(it->second, [&](const auto& entry) { return entry.second <= now; });
    it = it->second.empty() ? backoff.erase(it) : std::next(it);
  }
  // Zero turns the redialling off and must be tested before the modulo. By default, 300 beats of
  // one second make an attempt every five minutes.
  if (config.check_explicit_peers_ticks > 0 && ticks % config.check_explicit_peers_ticks == 0) {
    for (const auto& peer : explicit_peers) {
      if (!peers.count(peer)) report(SwarmAction(DialAction{DialOpts::to_peer(peer)}));
    }
  }
}

}  // namespace quibex::p2p::gossipsub::detail
