/*
 * Moves each seed between the sets and maps of LoopState as its registration is sent, answered,
 * renewed or retried. A connection to a seed or a newly confirmed external address starts a
 * registration, send_registration marks it in flight, and on_rendezvous settles it by setting a
 * renewal or retry time. tick_reachability then acts on the times that have come due. Discovery
 * answers also arrive through on_rendezvous and lead to dials whose route depends on the privacy
 * mode. Nothing here takes a lock, so these functions rely on running on the loop's task.
 */
#include "engine/dht/loop_reachability.hpp"

#include "common/log.hpp"
#include "engine/dht/dht_logger.hpp"
#include "engine/dht/relay_dial.hpp"
#include "p2p/protocols/relay/circuit_address.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quibex::engine {

namespace {

namespace rendezvous = p2p::rendezvous;
namespace relay = p2p::relay;
using Clock = std::chrono::steady_clock;

using dht_log::logger;

// Asks the seed's rendezvous point to list this node. A refusal for want of an external
// address is remembered: the registration is tried again once an address is confirmed.
void send_registration(LoopState& state, const p2p::PeerId& seed) {
  auto sent = state.swarm->behaviour().rendezvous().register_at(state.rendezvous_namespace, seed, std::nullopt);
  if (!sent) {
    logger()->warn("[dht] rendezvous register request failed on seed={} err={}", seed.to_string(),
                   rendezvous::debug(sent.error()));
    // Other errors are only logged; callers see that nothing was sent because the seed is missing
    // from rendezvous_inflight.
    if (sent.error() == rendezvous::RegisterError::NoExternalAddresses) state.rendezvous_awaiting_address.insert(seed);
    return;
  }
  logger()->info("[dht] rendezvous register request sent on seed={}", seed.to_string());
  state.rendezvous_awaiting_address.erase(seed);
  state.rendezvous_inflight.insert(seed);
}

// Used for a new connection and for a newly confirmed address. The two checks keep it at one open
// request per seed; renewals and retries call send_registration directly, after checks of their
// own.
void register_at_seed(LoopState& state, const p2p::PeerId& seed) {
  if (state.rendezvous_registered.contains(seed)) {
    logger()->debug("[dht] rendezvous register skipped (already registered) seed={}", seed.to_string());
    return;
  }
  if (state.rendezvous_inflight.contains(seed)) {
    logger()->debug("[dht] rendezvous register skipped (inflight) seed={}", seed.to_string());
    return;
  }
  send_registration(state, seed);
}

void listen_via_relay(LoopState& state, const p2p::Multiaddr& seed_address) {
  const auto address = relay::circuit_of(seed_address);
  auto listening = state.swarm->listen_on(address);
  if (listening) {
    logger()->info("[dht] listening via relay on {}", address.to_string());
  } else {
    logger()->warn("[dht] failed to listen via relay: {}", listening.error().display());
  }
}

// Renewing a registration before the point forgets it keeps the node findable for as long
// as it runs.
void renew_due_registrations(LoopState& state) {
  const auto now = Clock::now();
  // Due seeds are copied out first because the loop below erases and reinserts entries, which
  // would break an iteration over the map itself.
  std::vector<p2p::PeerId> due;
  for (const auto& [seed, when] : state.rendezvous_renewals) {
    if (when <= now) due.push_back(seed);
  }
  for (const auto& seed : due) {
    state.rendezvous_renewals.erase(seed);
    if (state.rendezvous_inflight.contains(seed)) continue;
    logger()->debug("[dht] rendezvous registration renewal due seed={}", seed.to_string());
    send_registration(state, seed);
    if (state.rendezvous_inflight.contains(seed)) {
      // The seed moves from registered to in flight; Registered puts it back, and RegisterFailed
      // leads to a retry if the seed is still connected.
      state.rendezvous_registered.erase(seed);
      continue;
    }
    // Not sent: the point still lists the node for a while; the next tick tries again.
    state.rendezvous_awaiting_address.erase(seed);
    state.rendezvous_renewals.insert_or_assign(seed, now);
  }
}

// A registration that failed while the seed stays connected is tried again with a growing pause;
// without this the node drops out of discovery until the connection happens to be made again.
void retry_failed_registrations(LoopState& state) {
  const auto now = Clock::now();
  std::vector<p2p::PeerId> due;
  for (const auto& [seed, retry] : state.rendezvous_retries) {
    if (retry.due <= now) due.push_back(seed);
  }
  for (const auto& seed : due) {
    auto& retry = state.rendezvous_retries.at(seed);
    if (!state.swarm->is_connected(seed)) {
      // The next connection to the seed registers afresh.
      state.rendezvous_retries.erase(seed);
      continue;
    }
    if (state.rendezvous_inflight.contains(seed) || state.rendezvous_registered.contains(seed)) continue;
    logger()->debug("[dht] rendezvous register retry seed={} after {} failure(s)", seed.to_string(), retry.failures);
    retry.due = Clock::time_point::max();  // until the answer
    send_registration(state, seed);
    // With nothing sent, no answer would come to replace the far-off due time, so the entry goes.
    // A seed refused for want of an address now waits in rendezvous_awaiting_address instead.
    if (!state.rendezvous_inflight.contains(seed)) state.rendezvous_retries.erase(seed);
  }
}

void schedule_registration_retry(LoopState& state, const p2p::PeerId& seed) {
  // Only a connected seed gets a retry; for one that has gone, on_seed_connected registers again
  // at the next connection.
  if (!state.relay_addrs.contains(seed) || !state.swarm->is_connected(seed)) return;
  // A first failure creates the entry with a count of 0, so the delay is worked out for 1.
  // Registered erases the entry, and the count starts over.
  auto& retry = state.rendezvous_retries[seed];
  ++retry.failures;
  retry.due = Clock::now() + state.timings->real(registration_retry_delay(retry.failures, *state.timings));
}

// Sent on every tick, so the same registrations can come back many times; on_discovered filters
// out peers it has already handled.
void discover_at_seeds(LoopState& state) {
  for (const auto& [seed, address] : state.seed_peers) {
    state.swarm->behaviour().rendezvous().discover(state.rendezvous_namespace, std::nullopt, std::nullopt, seed);
    logger()->info("[dht] rendezvous discover sent to seed={}", seed.to_string());
  }
}

// A dial of `peer` through the relay of the seed that answered a discovery, and its address;
// nothing when that node is no seed of ours.
struct SeedRelayDial {
  p2p::Multiaddr address;
  Result<p2p::ConnectionId, p2p::DialError> started;
};

// An empty result means `seed` is not in relay_addrs. A dial that could not start still gives a
// result, so callers can log its address and error.
std::optional<SeedRelayDial> dial_through_seed(LoopState& state, const p2p::PeerId& seed, const p2p::PeerId& peer) {
  auto relay = state.relay_addrs.find(seed);
  if (relay == state.relay_addrs.end()) return std::nullopt;
  auto address = relay_dial_address(relay->second, peer);
  auto started = state.swarm->dial(p2p::DialOpts::to_address(address));
  return SeedRelayDial{std::move(address), std::move(started)};
}

// Tries every registered address and then the relay as well, since a queued direct dial may still
// fail later. With two addresses and a known seed that makes three dials.
void dial_discovered_directly(LoopState& state, const rendezvous::Registration& registration,
                              const p2p::PeerId& rendezvous_node) {
  const auto& peer = registration.record.peer;
  bool direct_started = false;
  for (const auto& registered : registration.record.addresses) {
    const auto address = direct_dial_address(registered, peer);
    auto started = state.swarm->dial(p2p::DialOpts::to_address(address));
    if (started) {
      logger()->info("[dht] direct dial queued addr={} peer={}", address.to_string(), peer);
      direct_started = true;
    } else {
      logger()->warn("[dht] direct dial failed addr={} peer={} err={}", address.to_string(), peer,
                     started.error().debug());
    }
  }
  auto relayed = dial_through_seed(state, rendezvous_node, peer);
  if (!relayed) return;
  if (relayed->started) {
    logger()->info("[dht] relay dial queued (fallback) addr={} peer={}", relayed->address.to_string(), peer);
  } else if (!direct_started) {
    // Reached only when no direct dial was queued either; otherwise the relay's refusal goes
    // unlogged.
    logger()->warn("[dht] relay dial failed addr={} peer={} err={}", relayed->address.to_string(), peer,
                   relayed->started.error().debug());
  }
}

// Does not fall back to the registered addresses: without a relay the peer is left undialled.
void dial_discovered_through_relay(LoopState& state, const p2p::PeerId& peer, const p2p::PeerId& rendezvous_node) {
  auto relayed = dial_through_seed(state, rendezvous_node, peer);
  if (!relayed) {
    logger()->warn("[dht] privacy mode: no relay available for peer {}", peer);
  } else if (relayed->started) {
    logger()->info("[dht] RELAY dial queued addr={} peer={}", relayed->address.to_string(), peer);
  } else {
    logger()->warn("[dht] RELAY dial failed addr={} peer={} err={}", relayed->address.to_string(), peer,
                   relayed->started.error().debug());
  }
}

void on_discovered(LoopState& state, const rendezvous::Discovered& discovered) {
  logger()->info("[dht] rendezvous discovered {} regs from {}", discovered.registrations.size(),
                 discovered.rendezvous_node.to_string());
  for (const auto& registration : discovered.registrations) {
    const auto& peer = registration.record.peer;
    if (peer == state.local_peer) continue;
    // insert is false for a peer already in the set. Peers are added before the dial, so one whose
    // dial fails is not dialled again from here until the set has forgotten it.
    if (!state.discovered_peers.insert(peer)) continue;
    logger()->info("[dht] dialing discovered peer_id={}", peer);
    state.swarm->behaviour().gossipsub().add_explicit_peer(peer);
    if (state.privacy_mode == PrivacyMode::Normal) {
      dial_discovered_directly(state, registration, discovered.rendezvous_node);
    } else {
      dial_discovered_through_relay(state, peer, discovered.rendezvous_node);
    }
  }
}

}  // namespace

// With R as relay and P as peer, an address ending in /p2p/R/p2p-circuit becomes one ending in
// /p2p/R/p2p-circuit/p2p/P, while one already ending in a /p2p/ component comes back unchanged.
// The empty check guards the look at the last component.
p2p::Multiaddr direct_dial_address(const p2p::Multiaddr& registered, const p2p::PeerId& peer) {
  // A circuit address names its relay before /p2p-circuit; only a /p2p/ at the end names the
  // peer itself.
  if (!registered.empty() && registered.components().back().protocol() == p2p::Protocol::P2p) return registered;
  return registered.with(p2p::Component::p2p(peer));
}

void tick_reachability(LoopState& state) {
  discover_at_seeds(state);
  renew_due_registrations(state);
  retry_failed_registrations(state);
}

void on_seed_connected(LoopState& state, const p2p::PeerId& peer) {
  // relay_addrs holds every seed, with its latest bootstrap address.
  auto seed = state.relay_addrs.find(peer);
  if (seed == state.relay_addrs.end()) return;
  listen_via_relay(state, seed->second);
  // An external address may not be confirmed yet at this point; a seed refused for that reason is
  // picked up by on_external_address_confirmed.
  register_at_seed(state, peer);
}

void on_external_address_confirmed(LoopState& state) {
  // A copy, because send_registration erases from and inserts into the set while the loop below
  // runs.
  const std::vector<p2p::PeerId> waiting(state.rendezvous_awaiting_address.begin(),
                                         state.rendezvous_awaiting_address.end());
  for (const auto& seed : waiting) register_at_seed(state, seed);
}

// Doubles from the first pause up to the longest. With 10 s and 60 s, for example, failures 1 to 4
// give 10, 20, 40 and 60 s, the last cut down from 80. Stopping at the limit also keeps a large
// failure count from overflowing the delay.
milliseconds registration_retry_delay(unsigned failures, const Timings& timings) {
  auto delay = timings.registration_retry_first;
  for (unsigned i = 1; i < failures && delay < timings.registration_retry_longest; ++i) delay *= 2;
  return std::min(delay, timings.registration_retry_longest);
}

std::chrono::steady_clock::duration registration_renewal_delay(std::uint64_t ttl_seconds) {
  constexpr std::uint64_t kLongestTtl = 72 * 60 * 60;
  const std::chrono::seconds granted(static_cast<std::int64_t>(std::min(ttl_seconds, kLongestTtl)));
  // Converting to clock units before halving keeps the half second: 7201 s gives 3600.5 s. A ttl
  // of 0 gives no delay, so the renewal falls due at the next tick.
  return std::chrono::duration_cast<Clock::duration>(granted) / 2;
}

void on_rendezvous(LoopState& state, RendezvousBehaviour::Event event) {
  if (auto* registered = std::get_if<rendezvous::Registered>(&event)) {
    const auto& node = registered->rendezvous_node;
    logger()->info("[dht] rendezvous REGISTERED on {} ns={} ttl={}", node.to_string(), registered->ns.text(),
                   registered->ttl);
    state.rendezvous_registered.insert(node);
    state.rendezvous_inflight.erase(node);
    state.rendezvous_renewals.insert_or_assign(node, Clock::now() + registration_renewal_delay(registered->ttl));
    state.rendezvous_retries.erase(node);
  } else if (auto* failed = std::get_if<rendezvous::RegisterFailed>(&event)) {
    const auto& node = failed->rendezvous_node;
    logger()->warn("[dht] rendezvous REGISTER FAILED on {} ns={} err={}", node.to_string(), failed->ns.text(),
                   rendezvous::debug(failed->error));
    // retry_failed_registrations passes over seeds still marked registered or in flight, so both
    // marks must go. Dropping the renewal too leaves the retry as the one timer that repeats the
    // request.
    state.rendezvous_registered.erase(node);
    state.rendezvous_inflight.erase(node);
    state.rendezvous_renewals.erase(node);
    schedule_registration_retry(state, node);
  } else if (auto* discovered = std::get_if<rendezvous::Discovered>(&event)) {
    on_discovered(state, *discovered);
  }
  // Failed discoveries and expired registrations change nothing: the next tick asks again.
}

// These events only produce log lines; registering at a seed does not wait for its reservation to
// be accepted.
void on_relay_client(LoopState& /*state*/, const RelayClientBehaviour::Event& event) {
  if (auto* accepted = std::get_if<relay::ReservationReqAccepted>(&event)) {
    logger()->info("[dht] relay reservation accepted by {} (renewal={})", accepted->relay_peer_id.to_string(),
                   accepted->renewal ? "true" : "false");
  } else if (auto* outbound = std::get_if<relay::OutboundCircuitEstablished>(&event)) {
    logger()->info("[dht] outbound relay circuit established via {}", outbound->relay_peer_id.to_string());
  } else if (auto* inbound = std::get_if<relay::InboundCircuitEstablished>(&event)) {
    logger()->info("[dht] inbound relay circuit from {}", inbound->src_peer_id.to_string());
  }
}

void on_dcutr(const DcutrBehaviour::Event& event) {
  if (event.result) {
    logger()->info("[dht] DCUtR SUCCESS: direct connection established with {}", event.remote_peer_id.to_string());
  } else {
    logger()->warn("[dht] DCUtR FAILED: hole punch to {} failed: {}", event.remote_peer_id.to_string(),
                   log::escape(event.result.error().display()));
  }
}

void on_autonat(const AutonatBehaviour::Event& event) {
  namespace autonat = p2p::autonat;
  if (auto* inbound = std::get_if<autonat::InboundProbe>(&event)) {
    logger()->debug("[dht] AutoNAT inbound probe: {}", log::escape(inbound->debug()));
  } else if (auto* outbound = std::get_if<autonat::OutboundProbe>(&event)) {
    logger()->debug("[dht] AutoNAT outbound probe: {}", log::escape(outbound->debug()));
  } else if (auto* changed = std::get_if<autonat::StatusChanged>(&event)) {
    logger()->info("[dht] AutoNAT status changed: {} -> {}", changed->old_status.debug(), changed->new_status.debug());
  }
}

}  // namespace quibex::engine
