/*
 * Runs the relay client's work as coroutines over one shared State: holding a reservation for each
 * listener's Slot, dialling a circuit through a relay, and answering circuits that a relay brings
 * in. Listener news goes out through the slot's channel, while events and address changes go
 * through State::report into a queue that the swarm is woken to drain. A suspended coroutine may
 * resume after the client stopped or the listener closed, so running() and closed are looked at
 * again after waits, before shared state is used.
 */
#include "common/async/time.hpp"
#include "common/log.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/protocols/relay/relay_protocol.hpp"
#include "p2p/protocols/relay/relay_state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quibex::p2p::relay::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A relay that does not answer a request within this time is taken as having refused it.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::relay");
  return instance;
}

// An established connection to the relay, or a new one to its address.
asio::awaitable<ConnectOutcome> connection_to_relay(std::shared_ptr<State> state, PeerId relay,
                                                    Multiaddr relay_address) {
  // An open connection is reused without dialling, and with several open the first one is taken.
  const auto existing = state->context->connections_to(relay);
  if (!existing.empty()) co_return existing.front();
  auto outcome = co_await state->relay_dials.dial(*state->context, DialOpts::to_address(relay_address));
  // The result has two layers: an empty outer one means that the dial was never settled, an inner
  // error that it was tried and failed.
  if (!outcome) co_return fail(std::string("the relay client stopped"));
  if (!*outcome) co_return fail("cannot connect to the relay: " + outcome->error().display());
  co_return outcome->value().connection;
}

asio::awaitable<Result<std::unique_ptr<SwarmStream>, std::string>> open_hop_stream(std::shared_ptr<State> state,
                                                                                   ConnectionId connection) {
  std::vector<std::string> protocols{kHopProtocol};
  auto opened = co_await state->context->open_stream(connection, std::move(protocols));
  if (!opened) co_return fail("cannot open a hop stream to the relay: " + opened.error().debug());
  co_return std::move(*opened);
}

asio::awaitable<Result<Reservation, std::string>> request_reservation(std::shared_ptr<State> state,
                                                                      std::shared_ptr<Slot> slot) {
  auto connection = co_await connection_to_relay(state, slot->relay, slot->relay_address);
  // The listener may have closed during the dial. This is tested before the dial's own error, so a
  // closed listener is reported as such whatever the dial brought.
  if (!state->running() || slot->closed) co_return fail(std::string("the listener closed"));
  if (!connection) co_return fail(std::move(connection).error());
  // Set again on each attempt, so a renewal that goes over a new connection replaces the old id.
  slot->connection = *connection;
  auto stream = co_await open_hop_stream(state, *connection);
  if (!state->running() || slot->closed) co_return fail(std::string("the listener closed"));
  if (!stream) co_return fail(std::move(stream).error());
  auto reserved = co_await reserve(**stream, slot->relay, state->local_peer);
  co_return reserved;
}

asio::awaitable<Result<Reservation, std::string>> bounded_reservation(std::shared_ptr<State> state,
                                                                      std::shared_ptr<Slot> slot) {
  // One limit covers connecting, opening the stream and the exchange together: 20 seconds spent on
  // the dial leave 10 for the rest. An empty outer result is the timeout, and the inner one is the
  // reservation's own outcome.
  auto outcome = co_await async::with_timeout(request_reservation(state, slot), kRequestTimeout);
  if (!outcome) co_return fail(std::string("the relay did not answer in time"));
  co_return std::move(*outcome);
}

// The opened stream is handed back through the reference, since the limit is the return value and
// the stream goes on to carry the circuit. The caller's variable must outlive this coroutine, and
// it may be filled even when the result is an error.
asio::awaitable<Result<std::optional<Limit>, std::string>> request_circuit(std::shared_ptr<State> state,
                                                                           CircuitDialAddress circuit,
                                                                           std::unique_ptr<SwarmStream>& stream) {
  auto connection = co_await connection_to_relay(state, circuit.relay, circuit.relay_address);
  if (!state->running()) co_return fail(std::string("the relay client stopped"));
  if (!connection) co_return fail(std::move(connection).error());
  auto opened = co_await open_hop_stream(state, *connection);
  if (!state->running()) co_return fail(std::string("the relay client stopped"));
  if (!opened) co_return fail(std::move(opened).error());
  stream = std::move(*opened);
  auto limit = co_await connect(*stream, circuit.destination);
  co_return limit;
}

}  // namespace

void State::report(std::variant<Behaviour::Event, SwarmAction> item) {
  queue.push_back(std::move(item));
  // Without a context the item just stays queued.
  if (context != nullptr) context->wake();
}

// Ends a listener once, whether its reservation failed or it was closed; later calls return at the
// flag. Pass a pointer of your own, not a reference to an element of slots: the erase below would
// change what it refers to while it is still being read.
void State::end_slot(const std::shared_ptr<Slot>& slot, std::optional<std::string> error) {
  if (slot->closed) return;
  slot->closed = true;
  // Wakes hold_reservation from its wait between renewals; closed is already set by then, so it
  // returns instead of renewing.
  slot->renewal.cancel();
  if (error) {
    logger()->debug("relayed listener at {} ends: {}", slot->relay.to_string(), log::escape(*error));
  }
  // The final event has to go in before the sender is dropped, as nothing can be sent afterwards.
  slot->events.try_send(ListenerDone{std::move(error)});
  slot->events.reset();
  // Removed before the search below, so that the slot does not count itself as another holder of
  // the address.
  std::erase(slots, slot);
  // The circuit address is no longer a way to reach this node, unless another listener at the
  // same relay still holds a reservation.
  const bool still_held = std::any_of(slots.begin(), slots.end(), [&](const std::shared_ptr<Slot>& other) {
    return other->accepted && other->listen_address == slot->listen_address;
  });
  // A slot that was never accepted announced no address, so there is none to withdraw. With two
  // accepted listeners on the same address, closing the first reports nothing and closing the
  // second reports the expiry.
  if (slot->accepted && !still_held) report(SwarmAction(ExternalAddrExpired{slot->listen_address}));
}

// With several live slots at one relay the earliest added wins, so circuits arriving through that
// relay go to that listener.
std::shared_ptr<Slot> State::live_slot(const PeerId& relay) const {
  for (const auto& slot : slots) {
    if (slot->relay == relay && slot->live()) return slot;
  }
  return nullptr;
}

// The first pass obtains the reservation and later passes renew it. A failed pass ends the slot
// without another try, and the shared pointers taken by value keep state and slot alive across the
// waits.
asio::awaitable<void> hold_reservation(std::shared_ptr<State> state, std::shared_ptr<Slot> slot) {
  bool renewal = false;
  for (;;) {
    auto outcome = co_await bounded_reservation(state, slot);
    if (!state->running() || slot->closed) co_return;
    if (!outcome) {
      state->end_slot(slot, "reservation at " + slot->relay.to_string() + " failed: " + outcome.error());
      co_return;
    }
    const auto now = std::chrono::system_clock::now();
    const auto delay = renewal_delay(now, outcome->expire);
    if (!delay) {
      state->end_slot(slot, "the reservation at " + slot->relay.to_string() + " expired on arrival");
      co_return;
    }
    const auto expires = std::chrono::system_clock::time_point(std::chrono::seconds(outcome->expire));
    // The expiry comes as wall-clock seconds and is turned into a steady deadline, so a later
    // change of the system clock does not move it. With expire at 1000 and the wall clock at 940,
    // the slot is valid for 60 seconds from now.
    slot->valid_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(expires - now);
    logger()->debug("reservation at {} accepted (renewal={}), renewing in {} ms", slot->relay.to_string(), renewal,
                    delay->count());
    // The listener learns its address on the first success only; renewals find the flag set.
    if (!slot->accepted) {
      slot->accepted = true;
      slot->events.try_send(ListenerNewAddress{slot->listen_address});
    }
    state->report(Behaviour::Event(ReservationReqAccepted{slot->relay, renewal, outcome->limit}));
    // Confirmed once for each slot, while the acceptance event above is repeated at every renewal
    // with its flag set.
    if (!renewal) state->report(SwarmAction(ExternalAddrConfirmed{slot->listen_address}));
    renewal = true;

    slot->renewal.expires_after(*delay);
    boost::system::error_code ignored;
    // The error is dropped because a cancelled wait is expected; the flags checked next tell a
    // closed listener from a renewal that is due.
    co_await slot->renewal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!state->running() || slot->closed) co_return;
  }
}

asio::awaitable<Result<RawConnection, TransportError>> dial_circuit(std::shared_ptr<State> state, Multiaddr address,
                                                                    CircuitDialAddress circuit) {
  if (!state->running()) co_return fail(TransportError::other(address, "the relay client is not running"));
  // Owned here so that it outlives request_circuit. If the request fails after the stream was
  // opened, it is destroyed on return.
  std::unique_ptr<SwarmStream> stream;
  auto limit = co_await request_circuit(state, circuit, stream);
  if (!limit) {
    logger()->debug("circuit to {} via {} failed: {}", circuit.destination.to_string(), circuit.relay.to_string(),
                    log::escape(limit.error()));
    co_return fail(TransportError::other(address, std::move(limit).error()));
  }
  state->report(Behaviour::Event(OutboundCircuitEstablished{circuit.relay, *limit}));
  RawConnection raw{std::move(stream), circuit_of(circuit.relay_address), std::move(address)};
  co_return raw;
}

// Answers one stream opened by a relay. A timeout or a stopped client resets it, while a bad
// request or a missing reservation is answered with a status and a closed write side.
asio::awaitable<void> accept_circuit(std::shared_ptr<State> state, InboundStream inbound) {
  auto stream = std::move(inbound.stream);
  try {
    auto request = co_await async::with_timeout(read_stop_connect(*stream), kRequestTimeout);
    if (!request || !state->running()) {
      stream->reset();
      co_return;
    }
    if (!*request) {
      // The inner error is itself the status to send back.
      co_await write_stop_status(*stream, request->error());
      co_await stream->close_write();
      co_return;
    }
    auto slot = state->live_slot(inbound.peer);
    if (!slot) {
      logger()->debug("circuit from {} via {} refused: no reservation there", (*request)->source.to_string(),
                      inbound.peer.to_string());
      co_await write_stop_status(*stream, Status::NoReservation);
      co_await stream->close_write();
      co_return;
    }
    // Written while the stream is still ours; afterwards it belongs to the connection and carries
    // the peers' own data.
    co_await write_stop_status(*stream, Status::Ok);
    // The write may have suspended, and a listener closed meanwhile can take no connection.
    if (!state->running() || slot->closed) {
      stream->reset();
      co_return;
    }
    auto source = (*request)->source;
    // The remote address is the listen address with the source's peer id appended, which tells
    // apart circuits sharing one relay.
    auto remote = slot->listen_address.with(Component::p2p(source));
    RawConnection raw{std::move(stream), slot->listen_address, std::move(remote)};
    slot->events.try_send(ListenerIncoming{std::move(raw)});
    state->report(Behaviour::Event(InboundCircuitEstablished{std::move(source), (*request)->limit}));
  } catch (const IoException& e) {
    logger()->debug("stop stream from {} failed: {}", inbound.peer.to_string(), log::escape(e.error().display()));
    // The stream is null once it has been moved into the connection.
    if (stream) stream->reset();
  }
}

}  // namespace quibex::p2p::relay::detail
