// The network loop's handling of the tick and of the swarm's events.

#include "common/log.hpp"
#include "engine/dht/dht_logger.hpp"
#include "engine/dht/loop_handlers.hpp"
#include "engine/dht/loop_reachability.hpp"
#include "engine/dht/relay_dial.hpp"
#include "engine/dht/serve_chunk.hpp"

#include <boost/asio/defer.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace quibex::engine {

namespace {

namespace rr = p2p::request_response;
using ChunkEvent = ChunkBehaviour::Event;

using dht_log::logger;

// The debug form of an optional peer: None, or Some(PeerId("12D3KooW...")).
std::string optional_peer_debug(const std::optional<p2p::PeerId>& peer) {
  return peer ? "Some(PeerId(\"" + peer->to_string() + "\"))" : "None";
}

// A fresh result is built for each waiter from the shared answer, so two parked callers both
// receive the same error.
void answer_all(std::vector<Reply<void>>& waiters, const EngineResult<void>& answer) {
  for (auto& waiter : waiters) {
    if (answer) {
      waiter.send({});
    } else {
      waiter.send(fail(answer.error()));
    }
  }
}

void on_new_listen_addr(LoopState& state, const p2p::NewListenAddr& event) {
  logger()->info("[dht] listen_addr={}", event.address.to_string());
  if (!state.deferred_advertise_ip) return;
  // Taking the value out clears the field, so this step runs for one listen address and later ones
  // return above.
  const auto ip = std::exchange(state.deferred_advertise_ip, std::nullopt);
  const auto port = event.address.tcp_port();
  if (!port) return;
  // The stored IP has no port of its own, which is why it waits for a listen address: with port
  // 4001 the text is "/ip4/", the IP, then "/tcp/4001".
  auto external = p2p::Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}", *ip, *port));
  if (!external) {
    logger()->warn("[dht] deferred external address not added: {}", external.error());
    return;
  }
  state.swarm->add_external_address(*external);
  logger()->info("[dht] added deferred external address: {}", external->to_string());
}

void on_connection_established(LoopState& state, const p2p::ConnectionEstablished& event) {
  logger()->info("[dht] connected peer_id={}", event.peer);
  // The peer is reachable now, whichever dial succeeded. With the entry gone, a late failure of
  // the direct dial cannot send on_outgoing_connection_error to the relays.
  state.direct_dials.erase(event.peer);
  // extract removes the entry and hands over its list, so a later ensure_connected for this peer
  // cannot join callers who have already been answered.
  if (auto waiters = state.connection_waiters.extract(event.peer); !waiters.empty()) {
    logger()->debug("[dht] resolving {} pending connection(s) for {}", waiters.mapped().size(),
                    event.peer);
    answer_all(waiters.mapped(), {});
  }
  on_seed_connected(state, event.peer);
  // Every peer gets every message of the topics it joined, in the mesh or not.
  state.swarm->behaviour().gossipsub().add_explicit_peer(event.peer);
}

void on_outgoing_connection_error(LoopState& state, const p2p::OutgoingConnectionError& event) {
  const auto error = event.error.display();
  logger()->warn("[dht] outgoing conn error peer={} err={}", optional_peer_debug(event.peer), error);
  // Both maps below are keyed by peer, so a failure without one has no caller to answer.
  if (!event.peer) return;
  const auto& peer = *event.peer;
  // A direct dial made for parked callers failed: the relays are next, and the callers wait on.
  if (auto direct = state.direct_dials.find(peer);
      direct != state.direct_dials.end() && direct->second == event.connection) {
    // The entry is erased before the relays are tried, so the next failure for this peer does not
    // match it again and reaches the waiters. When no relay dial starts, control falls through and
    // the callers get the error of the direct dial.
    state.direct_dials.erase(direct);
    if (state.connection_waiters.contains(peer) && start_relay_dial(state, peer)) return;
  }
  auto waiters = state.connection_waiters.extract(peer);
  // Dials that no caller of ensure_connected is waiting for end here.
  if (waiters.empty()) return;
  logger()->debug("[dht] failing {} pending connection(s) for {}: {}", waiters.mapped().size(), peer,
                  error);
  answer_all(waiters.mapped(), engine_error(fmt::format("connection to {} failed: {}", peer.to_string(), error)));
}

void on_identify(LoopState& state, p2p::identify::Event event) {
  if (auto* received = std::get_if<p2p::identify::Received>(&event)) {
    const auto& peer = received->peer;
    const auto& info = received->info;
    logger()->info("[dht] identify received from {}: {} addresses, {} protocols", peer,
                   info.listen_addrs.size(), info.protocols.size());
    // The peer is recorded first, so that a wait_for_identify command handled after this event
    // finds it and need not park.
    state.identified_peers.insert(peer);
    if (auto waiters = state.identify_waiters.take(peer); !waiters.empty()) {
      logger()->debug("[dht] resolving {} identify waiter(s) for {}", waiters.size(), peer);
      answer_all(waiters, {});
    }
    auto& kademlia = state.swarm->behaviour().kademlia();
    // Each address goes to two places: Kademlia, and the address book that ensure_connected reads
    // when it dials this peer by its identifier.
    for (const auto& address : info.listen_addrs) {
      kademlia.add_address(peer, address);
      state.peer_addresses.add(peer, address);
      logger()->debug("[dht] added address {} for peer {}", address.to_string(), peer);
    }
  } else if (auto* sent = std::get_if<p2p::identify::Sent>(&event)) {
    logger()->debug("[dht] identify sent to {}", sent->peer);
  } else if (auto* pushed = std::get_if<p2p::identify::Pushed>(&event)) {
    logger()->debug("[dht] identify pushed to {}: {} addresses", pushed->peer,
                    pushed->info.listen_addrs.size());
  } else if (auto* failed = std::get_if<p2p::identify::Error>(&event)) {
    logger()->warn("[dht] identify error with {}: {}", failed->peer, log::escape(failed->display()));
  }
}

void on_chunk_message(LoopState& state, rr::event::Message<ChunkRequest, ChunkResponse> message) {
  // Other nodes' requests are answered where they are read (build_chunk_behaviour); one that
  // reached the loop would be dropped unanswered with its channel.
  if (message.message.index() == 0) return;
  auto& answer = std::get<1>(message.message);
  logger()->debug("[dht] chunk response from {} (req_id={}, found={})", message.peer,
                  answer.request_id.debug(), answer.response.found);
  // The reply leaves the map with its request id, so it is used once; an id with no parked reply
  // is ignored.
  auto waiting = state.pending_chunk_requests.extract(answer.request_id);
  if (waiting.empty()) return;
  // A peer without the chunk still completes the exchange, so its answer is turned into an error
  // here. A request that failed on the way arrives as another event and gets the prefix "request
  // failed: ".
  if (answer.response.found) {
    waiting.mapped().send(std::move(answer.response.data));
  } else {
    waiting.mapped().send(engine_error(chunk_not_found_error(answer.response.error)));
  }
}

void on_chunk_protocol(LoopState& state, ChunkEvent event) {
  // The cases follow the order of the event's alternatives: 0 a message, 1 a failed outgoing
  // request, 2 a failed incoming one, 3 a sent response. A change of that order must be matched
  // here; a fifth alternative would reach default, where std::get<3> throws.
  switch (event.index()) {
    case 0: on_chunk_message(state, std::move(std::get<0>(event))); break;
    case 1: {
      const auto& failure = std::get<1>(event);
      const auto reason = failure.error.debug();
      logger()->warn("[dht] chunk request to {} failed: {}", failure.peer, reason);
      auto waiting = state.pending_chunk_requests.extract(failure.request_id);
      if (!waiting.empty()) waiting.mapped().send(engine_error("request failed: " + reason));
      break;
    }
    // The request came from another node, so no caller is parked for it and a log line is enough.
    case 2: {
      const auto& failure = std::get<2>(event);
      logger()->debug("[dht] inbound chunk request from {} failed: {}", failure.peer,
                      failure.error.debug());
      break;
    }
    default:
      logger()->debug("[dht] chunk response sent to {}", std::get<3>(event).peer);
      break;
  }
}

// Answers the caller parked under the query, if it still is; later steps find nobody.
template <class Map, class Answer>
bool answer_query(Map& pending, p2p::kad::QueryId id, Answer&& answer) {
  // Extracting before sending keeps the answer single: when a query reports in several steps, the
  // first to answer takes the reply, and the next gets an empty handle and returns false.
  auto waiting = pending.extract(id);
  if (waiting.empty()) return false;
  waiting.mapped().send(std::forward<Answer>(answer));
  return true;
}

// Each kind of query with parked callers has its own map, so the type of the result decides which
// map is searched for the id.
void on_query_result(LoopState& state, p2p::kad::QueryId id, p2p::kad::QueryResult result) {
  namespace kad = p2p::kad;
  if (auto* providers = std::get_if<kad::GetProvidersResult>(&result)) {
    if (!providers->result) {
      // Checked before logging, so a failure that comes after the caller was answered adds no
      // warning.
      if (!state.pending_provider_queries.contains(id)) return;
      const auto reason = kad::debug(providers->result.error());
      logger()->warn("[dht] get_providers failed: {}", reason);
      answer_query(state.pending_provider_queries, id, engine_error("get_providers failed: " + reason));
      return;
    }
    auto& ok = *providers->result;
    if (auto* found = std::get_if<kad::FoundProviders>(&ok)) {
      // The first step that carries providers settles the query: if it lists two peers, the caller
      // gets those two and does not see peers found in later steps.
      if (!state.pending_provider_queries.contains(id)) return;
      logger()->debug("[dht] found {} providers for query {}", found->providers.size(), kad::debug(id));
      answer_query(state.pending_provider_queries, id, EngineResult<std::vector<p2p::PeerId>>(found->providers));
      return;
    }
    // Any other success brings no providers. The empty list reaches the caller only if no earlier
    // step answered; otherwise the id is gone from the map and the call does nothing.
    answer_query(state.pending_provider_queries, id, EngineResult<std::vector<p2p::PeerId>>(std::vector<p2p::PeerId>{}));
  } else if (auto* providing = std::get_if<kad::StartProvidingResult>(&result)) {
    // announce replied when the query started, so no map is searched and the outcome is only
    // logged.
    if (providing->result) {
      logger()->debug("[dht] start_providing succeeded for {}", kad::debug(*providing->result));
    } else {
      logger()->warn("[dht] start_providing failed: {}", kad::debug(providing->result.error()));
    }
  } else if (auto* got = std::get_if<kad::GetRecordResult>(&result)) {
    using Answer = EngineResult<std::optional<Bytes>>;
    if (got->result) {
      // A record with an empty value still gives a filled optional, which keeps it distinct from a
      // lookup that found nothing.
      auto* found = std::get_if<kad::FoundRecord>(&*got->result);
      answer_query(state.pending_get_records, id,
                   found ? Answer(std::optional<Bytes>(found->record.record.value)) : Answer(std::optional<Bytes>()));
      return;
    }
    const auto& error = got->result.error();
    // A key that nobody holds is a valid answer to a lookup, so it becomes success with an empty
    // optional; the remaining failures go out as errors.
    if (std::holds_alternative<kad::GetRecordNotFound>(error)) {
      answer_query(state.pending_get_records, id, Answer(std::optional<Bytes>()));
    } else {
      answer_query(state.pending_get_records, id, Answer(engine_error(kad::debug(error))));
    }
  } else if (auto* put = std::get_if<kad::PutRecordResult>(&result)) {
    if (put->result) {
      answer_query(state.pending_put_records, id, EngineResult<void>());
    } else {
      answer_query(state.pending_put_records, id, EngineResult<void>(engine_error(kad::debug(put->result.error()))));
    }
  }
  // Bootstrap, closest peers and republication run on their own.
}

void on_kademlia(LoopState& state, p2p::kad::Event event) {
  // Only the progress of a query can concern a parked caller; other Kademlia events are dropped.
  if (auto* progressed = std::get_if<p2p::kad::OutboundQueryProgressed>(&event)) {
    on_query_result(state, progressed->id, std::move(progressed->result));
  }
}

void on_gossipsub(LoopState& state, p2p::gossipsub::Event event) {
  auto* received = std::get_if<p2p::gossipsub::Message>(&event);
  if (received == nullptr) return;
  auto& message = received->message;
  // This runs on the network loop, so it relies on forward never waiting: when the channel is
  // full, the message is held back or dropped.
  state.gossip.forward(PubsubMessage{std::move(message.topic), std::move(message.data), std::move(message.source)});
}

void on_behaviour_event(LoopState& state, EngineBehaviourEvent event) {
  // The cast holds because Member lists the behaviours in the order in which EngineBehaviourBase
  // composes them; index 2, for example, is Identify. Both lists and the literal indexes 0 and 1
  // below must change together.
  switch (static_cast<Member>(event.index())) {
    case Member::Kademlia: on_kademlia(state, std::move(std::get<0>(event))); break;
    case Member::Gossipsub: on_gossipsub(state, std::move(std::get<1>(event))); break;
    case Member::Identify: on_identify(state, std::move(std::get<static_cast<std::size_t>(Member::Identify)>(event))); break;
    case Member::Rendezvous:
      on_rendezvous(state, std::move(std::get<static_cast<std::size_t>(Member::Rendezvous)>(event)));
      break;
    case Member::RelayClient:
      on_relay_client(state, std::get<static_cast<std::size_t>(Member::RelayClient)>(event));
      break;
    case Member::Dcutr: on_dcutr(std::get<static_cast<std::size_t>(Member::Dcutr)>(event)); break;
    case Member::Autonat: on_autonat(std::get<static_cast<std::size_t>(Member::Autonat)>(event)); break;
    case Member::ChunkProtocol:
      on_chunk_protocol(state, std::move(std::get<static_cast<std::size_t>(Member::ChunkProtocol)>(event)));
      break;
    case Member::Ping: break;  // keeps connections measured, nothing to act on
  }
}

}  // namespace

void handle_tick(LoopState& state) {
  state.identify_waiters.prune();
  tick_reachability(state);
}

void handle_swarm_event(LoopState& state, SwarmEvent event) {
  // The branch is picked by type at compile time and the chain has no final else, so a new kind of
  // event compiles and is ignored until it gets a branch.
  std::visit(
      [&](auto&& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, p2p::BehaviourEvent<EngineBehaviourEvent>>) {
          // The event is moved because handlers below take over its contents, such as chunk bytes
          // and gossip payloads; the swarm's own events are only read and go by reference.
          on_behaviour_event(state, std::move(item.event));
        } else if constexpr (std::is_same_v<T, p2p::NewListenAddr>) {
          on_new_listen_addr(state, item);
        } else if constexpr (std::is_same_v<T, p2p::ConnectionEstablished>) {
          on_connection_established(state, item);
        } else if constexpr (std::is_same_v<T, p2p::OutgoingConnectionError>) {
          on_outgoing_connection_error(state, item);
        } else if constexpr (std::is_same_v<T, p2p::ExternalAddrConfirmed>) {
          on_external_address_confirmed(state);
        }
        // Everything else (closed connections, incoming connections, listener news and the
        // other address news) changes nothing here.
      },
      std::move(event));
}

}  // namespace quibex::engine
