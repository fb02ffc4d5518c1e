// The network loop's answers to the commands of the command channel.

#include "common/log.hpp"
#include "engine/dht/dht_logger.hpp"
#include "engine/dht/loop_handlers.hpp"
#include "engine/dht/relay_dial.hpp"

#include <fmt/format.h>

namespace quibex::engine {

namespace {

using dht_log::logger;

// Providers of a chunk are kept under "chunk:" and its identifier.
p2p::kad::Key provider_key(const std::string& chunk_id) { return p2p::kad::Key::from_text("chunk:" + chunk_id); }

// The reply goes one of two ways: a put that cannot start answers at once, and a started one parks
// the reply under its query id until on_query_result sees the outcome.
void put_record(LoopState& state, PutRecord command) {
  p2p::kad::Record record;
  record.key = p2p::kad::Key(std::move(command.key));
  record.value = std::move(command.value);
  auto started = state.swarm->behaviour().kademlia().put_record(std::move(record), p2p::kad::Quorum::majority());
  if (!started) {
    command.reply.send(engine_error(p2p::kad::debug(started.error())));
    return;
  }
  state.pending_put_records[*started] = std::move(command.reply);
}

// Unlike a put, a lookup always yields an id to park under. A record that turns out to be missing
// is answered later as success with an empty optional, not as an error.
void get_record(LoopState& state, GetRecord command) {
  auto id = state.swarm->behaviour().kademlia().get_record(p2p::kad::Key(std::move(command.key)));
  state.pending_get_records[id] = std::move(command.reply);
}

void publish(LoopState& state, Publish command) {
  auto published = state.swarm->behaviour().gossipsub().publish(command.topic, std::move(command.data));
  if (!published) {
    command.reply.send(engine_error(published.error().debug()));
    return;
  }
  // Success means that gossipsub accepted the message; nothing is parked, so no later event tells
  // the caller about delivery.
  command.reply.send({});
}

void announce(LoopState& state, Announce command) {
  const auto shown = log::escape(command.chunk_id, 128);
  auto started = state.swarm->behaviour().kademlia().start_providing(provider_key(command.chunk_id));
  if (!started) {
    const auto refusal = p2p::kad::debug(started.error());
    logger()->warn("[dht] provider announce failed for {}: {}", shown, refusal);
    command.reply.send(engine_error("start_providing failed: " + refusal));
    return;
  }
  logger()->info("[dht] provider announcement started for chunk {}", shown);
  // The caller is answered as soon as the announcement starts. How it ends reaches only the log,
  // through the StartProvidingResult branch of on_query_result.
  command.reply.send({});
}

void find_providers(LoopState& state, FindProviders command) {
  // The key must be built exactly as in announce, or the query would look where no provider was
  // stored: identifier "abc" is sought under "chunk:abc".
  auto id = state.swarm->behaviour().kademlia().get_providers(provider_key(command.chunk_id));
  logger()->debug("[dht] provider query started for chunk {}", log::escape(command.chunk_id, 128));
  state.pending_provider_queries[id] = std::move(command.reply);
}

void request_chunk(LoopState& state, RequestChunk command) {
  // The request id ties the later response or failure to this reply; on_chunk_message and
  // on_chunk_protocol take the reply out again by that id.
  auto id = state.swarm->behaviour().chunk_protocol().send_request(command.peer, ChunkRequest(command.chunk_id));
  logger()->debug("[dht] chunk request sent to {} (req_id={})", command.peer, id.debug());
  state.pending_chunk_requests[id] = std::move(command.reply);
}

// on_identify adds the peer to this set before it takes the waiters, so a command that comes after
// identification is answered here and an earlier one is answered there.
void wait_for_identify(LoopState& state, WaitForIdentify command) {
  if (state.identified_peers.contains(command.peer)) {
    logger()->debug("[dht] peer {} already identified", command.peer);
    command.reply.send({});
    return;
  }
  logger()->debug("[dht] waiting for identify from {}", command.peer);
  state.identify_waiters.park(command.peer, std::move(command.reply));
}

// One dial of the peer by its identifier with every address known for it, so that a dead
// address cannot hold up a live one; the relays come next when it cannot start (or, later,
// when it fails). Callers that come while a dial for them is under way wait for that one.
void ensure_connected(LoopState& state, EnsureConnected command) {
  const auto& peer = command.peer;
  auto& swarm = *state.swarm;
  if (swarm.is_connected(peer)) {
    logger()->debug("[dht] already connected to {}", peer);
    command.reply.send({});
    return;
  }
  // An entry in this map marks a dial whose callers share one outcome. With three callers for one
  // peer, the first dials, the other two join its list, and one event answers all three.
  if (auto waiting = state.connection_waiters.find(peer); waiting != state.connection_waiters.end()) {
    logger()->debug("[dht] dial to {} already under way", peer);
    waiting->second.push_back(std::move(command.reply));
    return;
  }
  const auto known = state.peer_addresses.addresses(peer);
  auto opts = p2p::DialOpts::to_peer(peer);
  // The addresses are copied, not moved, because opts is given away to the dial and the choice of
  // error text below still needs to know whether there were any.
  opts.addresses = known;
  opts.condition = p2p::PeerCondition::Disconnected;
  const auto shown = fmt::format("{}", fmt::join(known, ", "));
  auto started = swarm.dial(std::move(opts));
  if (started) {
    logger()->info("[dht] dialing peer {} at {}", peer, shown);
    // The stored connection id lets on_outgoing_connection_error tell the failure of this dial
    // from that of another dial to the same peer.
    state.direct_dials[peer] = *started;
    state.connection_waiters[peer].push_back(std::move(command.reply));
    return;
  }
  logger()->debug("[dht] dial to {} at {} failed: {}", peer, shown, started.error().display());
  if (start_relay_dial(state, peer)) {
    // Nothing is recorded in direct_dials here, so a failure of the relayed dial is not taken for
    // a direct one, which would start the relays again.
    state.connection_waiters[peer].push_back(std::move(command.reply));
    return;
  }
  if (!known.empty()) {
    command.reply.send(engine_error(fmt::format("failed to dial peer {}: all addresses failed", peer.to_string())));
  } else {
    command.reply.send(
        engine_error(fmt::format("no addresses known for peer {} and relay dial failed", peer.to_string())));
  }
}

}  // namespace

// The last branch takes whatever the others do not name. A command added to the variant without
// its own branch fails to compile, because wait_for_identify accepts only its own type.
void handle_command(LoopState& state, DhtCommand command) {
  std::visit(
      [&](auto&& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, PutRecord>) {
          put_record(state, std::move(cmd));
        } else if constexpr (std::is_same_v<T, GetRecord>) {
          get_record(state, std::move(cmd));
        } else if constexpr (std::is_same_v<T, Publish>) {
          publish(state, std::move(cmd));
        } else if constexpr (std::is_same_v<T, RequestChunk>) {
          request_chunk(state, std::move(cmd));
        } else if constexpr (std::is_same_v<T, Announce>) {
          announce(state, std::move(cmd));
        } else if constexpr (std::is_same_v<T, FindProviders>) {
          find_providers(state, std::move(cmd));
        } else if constexpr (std::is_same_v<T, EnsureConnected>) {
          ensure_connected(state, std::move(cmd));
        } else {
          wait_for_identify(state, std::move(cmd));
        }
      },
      std::move(command));
}

}  // namespace quibex::engine
