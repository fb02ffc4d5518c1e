#pragma once
// What the relay client's transport, listeners and behaviour share, and the coroutines that do
// their work. Everything here runs on the swarm's strand; coroutines hold the state and stop
// touching it once `alive` is cleared.

#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/result.hpp"
#include "p2p/protocols/relay/circuit_address.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/dial_outcomes.hpp"
#include "p2p/transport/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quibex::p2p::relay::detail {

// One listener at a relay, and the reservation that backs it.
struct Slot {
  Slot(CircuitListenAddress address, async::Sender<ListenerEvent> sender, boost::asio::any_io_executor executor)
      : relay(std::move(address.relay)),
        relay_address(std::move(address.relay_address)),
        listen_address(circuit_of(relay_address)),
        events(std::move(sender)),
        renewal(std::move(executor)) {}

  PeerId relay;
  Multiaddr relay_address;   // up to and with /p2p/<relay>
  Multiaddr listen_address;  // relay_address/p2p-circuit
  async::Sender<ListenerEvent> events;
  boost::asio::steady_timer renewal;
  std::optional<ConnectionId> connection;  // the connection to the relay the reservation lives on
  bool accepted = false;                   // the relay accepted it at least once
  bool closed = false;
  std::chrono::steady_clock::time_point valid_until{};

  bool live() const { return !closed && accepted && std::chrono::steady_clock::now() < valid_until; }
};

using ConnectOutcome = Result<ConnectionId, std::string>;

struct State {
  explicit State(PeerId local) : local_peer(std::move(local)) {}

  PeerId local_peer;
  SwarmContext* context = nullptr;  // set by the behaviour's attach
  bool alive = true;                // cleared when the behaviour goes
  std::vector<std::shared_ptr<Slot>> slots;  // open listeners
  DialOutcomes relay_dials;
  std::deque<std::variant<Behaviour::Event, SwarmAction>> queue;

  bool running() const { return alive && context != nullptr; }
  void report(std::variant<Behaviour::Event, SwarmAction> item);
  // The listener ends: no more renewals, and it reports ListenerDone.
  void end_slot(const std::shared_ptr<Slot>& slot, std::optional<std::string> error);
  // The open listener at `relay` whose reservation holds now, if any.
  std::shared_ptr<Slot> live_slot(const PeerId& relay) const;
};

// Takes a reservation at the slot's relay and renews it until the listener closes; a refusal,
// at first or on renewal, ends the listener with the reason.
boost::asio::awaitable<void> hold_reservation(std::shared_ptr<State> state, std::shared_ptr<Slot> slot);

// Opens a circuit to the address's destination through its relay.
boost::asio::awaitable<Result<RawConnection, TransportError>> dial_circuit(std::shared_ptr<State> state,
                                                                           Multiaddr address,
                                                                           CircuitDialAddress circuit);

// Answers a relay's stop-protocol CONNECT and hands the circuit to the listener at that relay.
boost::asio::awaitable<void> accept_circuit(std::shared_ptr<State> state, InboundStream inbound);

}  // namespace quibex::p2p::relay::detail
