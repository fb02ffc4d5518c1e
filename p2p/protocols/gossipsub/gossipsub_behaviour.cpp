/*
 * Connects the gossipsub state to the swarm: it carries RPC frames over streams, keeps the
 * heartbeat going and offers subscribe and publish. Frames for a peer wait in its queue until a
 * writer coroutine drains them onto an outbound stream, while each inbound stream gets a reader
 * that hands decoded RPCs to State. The coroutines share State with Behaviour and stop once alive
 * is cleared or, for a writer, the peer is marked gone. attach must run before swarm events and
 * streams arrive, as it supplies the context and the heartbeat timer.
 */
#include "p2p/protocols/gossipsub/gossipsub_behaviour.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_set>
#include <utility>

#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/protocols/gossipsub/gossipsub_codec.hpp"
#include "p2p/protocols/gossipsub/gossipsub_state.hpp"

namespace quibex::p2p::gossipsub {

namespace asio = boost::asio;
using detail::Clock;
using detail::kMaxStreamFailures;
using detail::Peer;

namespace {

using detail::State;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::gossipsub");
  return instance;
}

void start_writer(const std::shared_ptr<State>& state, const PeerId& peer_id, const std::shared_ptr<Peer>& peer);

// Returns only when the behaviour or the peer is gone; a broken stream leaves by exception. Each
// frame is moved out of the queue before the write suspends, so the queue may grow meanwhile, and
// a frame whose write fails is not sent again.
asio::awaitable<void> write_queue(std::shared_ptr<State> state, std::shared_ptr<Peer> peer, SwarmStream& stream) {
  for (;;) {
    while (!peer->queue.empty()) {
      auto frame = std::move(peer->queue.front());
      peer->queue.pop_front();
      co_await stream.write_all(frame);
      if (!state->alive || peer->gone) co_return;
    }
    co_await peer->wake.wait();
    if (!state->alive || peer->gone) co_return;
  }
}

asio::awaitable<void> run_writer(std::shared_ptr<State> state, PeerId peer_id, std::shared_ptr<Peer> peer,
                                 ConnectionId connection) {
  std::vector<std::string> protocols{kProtocolV11, kProtocolV10};
  auto opened = co_await state->context->open_stream(connection, std::move(protocols));
  if (!state->alive || peer->gone) co_return;
  if (!opened) {
    // Clearing writer lets a later connection of the peer try again, since start_writer does
    // nothing while it is set. Once the protocols prove unsupported, start_writer refuses this
    // entry, so its queued frames are dropped.
    peer->writer.reset();
    if (opened.error().kind == OpenStreamError::Kind::UnsupportedProtocols) {
      peer->unsupported = true;
      peer->queue.clear();
      state->report(Event(GossipsubNotSupported{peer_id}));
    } else {
      logger()->debug("no gossip stream to {}: {}", peer_id.to_string(), opened.error().debug());
    }
    co_return;
  }
  std::unique_ptr<SwarmStream> stream = std::move(opened).value();
  // Whether the connection stays is the mesh's business, not this stream's.
  stream->ignore_for_keep_alive();
  // A new stream opens with all our subscriptions. They go to the front of the queue, ahead of
  // frames queued while the stream was being opened, and are sent anew on each replacement stream.
  Rpc hello;
  for (const auto& topic : state->subscribed) hello.subscriptions.push_back(Subscription{true, topic});
  if (!hello.empty()) peer->queue.push_front(frame_rpc(hello));
  try {
    co_await write_queue(state, peer, *stream);
  } catch (const IoException& e) {
    logger()->debug("gossip stream to {} failed: {}", peer_id.to_string(), log::escape(e.error().display()));
  }
  if (!state->alive || peer->gone) co_return;
  // Reached only after a stream failure, because write_queue returns normally only when there is
  // nothing left to serve. The peer's failure count bounds the restarts, so this path does not
  // reopen streams forever.
  peer->writer.reset();
  if (++peer->failed_streams < kMaxStreamFailures) start_writer(state, peer_id, peer);
}

// Takes the writer slot before the coroutine is spawned, so that a second call in the meantime
// does nothing.
void start_writer(const std::shared_ptr<State>& state, const PeerId& peer_id, const std::shared_ptr<Peer>& peer) {
  if (peer->writer || peer->unsupported || peer->connections.empty()) return;
  peer->writer = *peer->connections.begin();
  async::spawn_detached(state->context->executor(), run_writer(state, peer_id, peer, *peer->writer), "gossip stream");
}

// An ended stream, a broken one and a bad RPC all lead to the reset at the end, so one malformed
// frame costs the remote this stream but not the connection.
asio::awaitable<void> run_reader(std::shared_ptr<State> state, InboundStream inbound) {
  inbound.stream->ignore_for_keep_alive();
  const auto limit = state->config.max_transmit_size;
  try {
    for (;;) {
      auto body = co_await read_frame(*inbound.stream, limit);
      if (!state->alive || !body) break;
      auto rpc = decode_rpc(*body);
      if (!rpc) {
        logger()->debug("bad RPC from {}: {}", inbound.peer.to_string(), rpc.error());
        break;
      }
      state->handle_rpc(inbound.peer, *rpc);
    }
  } catch (const IoException& e) {
    logger()->debug("gossip stream from {} ended: {}", inbound.peer.to_string(), log::escape(e.error().display()));
  }
  inbound.stream->reset();
}

asio::awaitable<void> run_heartbeat(std::shared_ptr<State> state) {
  for (;;) {
    state->heartbeat_timer->expires_after(state->config.heartbeat_interval);
    // The tuple form returns a cancelled wait as an error code instead of throwing, so the
    // destructor's cancel simply wakes the loop to find alive cleared.
    co_await state->heartbeat_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->alive) co_return;
    state->heartbeat();
  }
}

}  // namespace

Behaviour::Behaviour(Keypair signing_key, Config config)
    : state_(std::make_shared<State>(std::move(signing_key), std::move(config))) {}

// Sets the flags before cancelling the waits, so that the coroutines woken by it find them and
// end. Those hold their own references to State, which is freed with the last of them.
Behaviour::~Behaviour() {
  state_->alive = false;
  if (state_->heartbeat_timer) state_->heartbeat_timer->cancel();
  for (auto& [id, peer] : state_->peers) {
    peer->gone = true;
    peer->wake.cancel();
  }
}

Result<void, SubscriptionError> Behaviour::subscribe(const std::string& topic) {
  if (topic.empty()) return fail(SubscriptionError{});
  auto& state = *state_;
  // Subscribing twice succeeds without a second announcement.
  if (!state.subscribed.insert(topic).second) return {};
  state.joined(topic);
  Rpc announce;
  announce.subscriptions.push_back(Subscription{true, topic});
  for (const auto& [id, peer] : state.peers) state.send(id, announce);

  // Join: the fanout peers first, then others of the topic, up to D.
  auto& members = state.mesh[topic];
  // Fanout peers were chosen while we published without being subscribed, so each is tested again
  // for the mesh. The fanout entry then goes, because publish uses the mesh for subscribed topics.
  if (auto it = state.fanout.find(topic); it != state.fanout.end()) {
    for (const auto& peer : it->second) {
      if (members.size() >= state.config.mesh_n) break;
      if (state.speaks(peer, topic) && !state.explicit_peers.count(peer) && !state.backing_off(topic, peer)) {
        state.graft(topic, peer);
      }
    }
    state.fanout.erase(it);
    state.fanout_last_publish.erase(topic);
  }
  for (const auto& peer : state.candidates(topic, members)) {
    if (members.size() >= state.config.mesh_n) break;
    state.graft(topic, peer);
  }
  return {};
}

Result<MessageId, PublishError> Behaviour::publish(const std::string& topic, std::vector<std::uint8_t> data) {
  auto& state = *state_;
  // Signs with the current sequence number but raises it only once there are targets, so a publish
  // refused before that leaves the number for the next one.
  const auto raw = sign_message(state.key, state.sequence_number, topic, std::move(data));
  Rpc single;
  single.messages.push_back(raw);
  if (encode_rpc(single).size() > state.config.max_transmit_size) {
    return fail(PublishError{PublishError::Kind::MessageTooLarge});
  }
  auto checked = validate_strict(raw);
  if (!checked) return fail(PublishError{PublishError::Kind::SigningError, checked.error()});
  const auto id = message_id(*checked);
  if (state.seen.contains(id)) return fail(PublishError{PublishError::Kind::Duplicate});

  std::unordered_set<PeerId> targets = state.explicit_in(topic);
  if (state.config.flood_publish) {
    for (const auto& [peer, entry] : state.peers) {
      if (state.speaks(peer, topic)) targets.insert(peer);
    }
  }
  // Subscribed topics go out through the mesh. Others use a fanout of up to mesh_n peers that is
  // kept between publishes, along with its time of last use.
  if (state.subscribed.count(topic)) {
    for (const auto& peer : state.mesh[topic]) targets.insert(peer);
  } else {
    auto& members = state.fanout[topic];
    if (members.empty()) {
      for (const auto& peer : state.candidates(topic, members)) {
        if (members.size() >= state.config.mesh_n) break;
        members.insert(peer);
      }
    }
    if (members.empty())
      state.fanout.erase(topic);
    else
      state.fanout_last_publish[topic] = Clock::now();
    for (const auto& peer : members) targets.insert(peer);
  }
  if (targets.empty()) return fail(PublishError{PublishError::Kind::NoPeersSubscribedToTopic});

  ++state.sequence_number;
  state.seen.insert(id);
  state.mcache.put(id, raw);
  if (state.deliver(raw, targets, {}) == 0) {
    return fail(PublishError{PublishError::Kind::AllQueuesFull, {}, targets.size()});
  }
  return id;
}

void Behaviour::add_explicit_peer(const PeerId& peer) {
  auto& state = *state_;
  // Ourselves and peers already explicit are left alone. A new one leaves the meshes, as publish
  // reaches explicit peers apart from them, and is dialled if not connected; before attach no dial
  // is queued.
  if (peer == state.local || !state.explicit_peers.insert(peer)) return;
  for (auto& [topic, members] : state.mesh) members.erase(peer);
  if (!state.peers.count(peer) && state.context) state.report(SwarmAction(DialAction{DialOpts::to_peer(peer)}));
}

std::vector<PeerId> Behaviour::mesh_peers(const std::string& topic) const {
  auto it = state_->mesh.find(topic);
  if (it == state_->mesh.end()) return {};
  return std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::size_t Behaviour::dropped_rpcs() const { return state_->dropped; }

void Behaviour::attach(SwarmContext& context) {
  state_->context = &context;
  state_->heartbeat_timer = std::make_unique<asio::steady_timer>(context.executor());
  async::spawn_detached(context.executor(), run_heartbeat(state_), "gossip heartbeat");
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  auto& state = *state_;
  if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
    // The first connection creates the entry and fixes outbound; later ones just join its
    // connections and give another chance to start a writer.
    auto& peer = state.peers[established->peer];
    if (!peer) {
      peer = std::make_shared<Peer>(state.context->executor());
      peer->outbound = established->endpoint.is_dialer();
    }
    peer->connections.insert(established->connection);
    state.connections.emplace(established->connection, established->peer);
    start_writer(state_, established->peer, peer);
  } else if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
    state.connections.erase(closed->connection);
    auto it = state.peers.find(closed->peer);
    if (it == state.peers.end()) return;
    auto peer = it->second;
    peer->connections.erase(closed->connection);
    // With its last connection the peer is gone, and its writer is woken to end. If just the
    // writer's connection closed, writing moves to one that remains.
    if (peer->connections.empty()) {
      peer->gone = true;
      peer->wake.cancel();
      state.forget_peer(closed->peer);
    } else if (peer->writer == closed->connection) {
      peer->writer.reset();
      start_writer(state_, closed->peer, peer);
    }
  }
}

std::vector<std::string> Behaviour::inbound_protocols(ConnectionId /*connection*/) const {
  return {kProtocolV11, kProtocolV10};
}

void Behaviour::on_inbound_stream(InboundStream stream) {
  async::spawn_detached(state_->context->executor(), run_reader(state_, std::move(stream)), "gossip inbound stream");
}

bool Behaviour::keep_alive(ConnectionId connection) const {
  auto it = state_->connections.find(connection);
  if (it == state_->connections.end()) return false;
  const auto& peer = it->second;
  // Only the mesh and messages still waiting to go out hold a connection open, as in
  // rust-libp2p's gossipsub. Explicit peers are not held: the heartbeat dials them again when
  // they are gone, so an idle one costs nothing while it is away.
  for (const auto& [topic, members] : state_->mesh) {
    // Mesh membership holds every connection of the peer; waiting frames hold just the one its
    // writer uses.
    if (members.count(peer)) return true;
  }
  const auto found = state_->peers.find(peer);
  return found != state_->peers.end() && found->second->writer == connection && !found->second->queue.empty();
}

PollResult<Event> Behaviour::poll() {
  return poll_queue<Event>(state_->queue);
}

}  // namespace quibex::p2p::gossipsub
