/*
 * Ties the swarm's calls to the state shared with the transport. Closed connections end the slots
 * reserved over them, inbound stop streams go to a detached coroutine, and results come back
 * through the state's queue, which poll reads. Streams are accepted only after attach, whose
 * context supplies the executor.
 */
#include "p2p/protocols/relay/relay_client.hpp"

#include "common/async/spawn.hpp"
#include "p2p/protocols/relay/relay_protocol.hpp"
#include "p2p/protocols/relay/relay_state.hpp"

#include <algorithm>

namespace quibex::p2p::relay {

Behaviour::Behaviour(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}

Behaviour::~Behaviour() {
  auto& state = *state_;
  // The swarm core goes before its behaviour: nothing ended from here may reach it.
  state.alive = false;
  state.context = nullptr;
  // The copy also holds a reference to each slot, so the loop stays valid if end_slot takes
  // entries out of state.slots.
  const auto open = state.slots;
  for (const auto& slot : open) state.end_slot(slot, std::string("the relay client stopped"));
  state.relay_dials.clear();
  // Cleared last, so that anything queued while the slots were ending goes too.
  state.queue.clear();
}

void Behaviour::attach(SwarmContext& context) { state_->context = &context; }

void Behaviour::on_swarm_event(const FromSwarm& event) {
  auto& state = *state_;
  state.relay_dials.on_swarm_event(event);
  if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
    // A reservation lasts only as long as the connection it was made on.
    const auto open = state.slots;
    for (const auto& slot : open) {
      if (slot->connection == closed->connection) {
        state.end_slot(slot, "the connection to relay " + slot->relay.to_string() + " closed");
      }
    }
  }
}

std::vector<std::string> Behaviour::inbound_protocols(ConnectionId /*connection*/) const { return {kStopProtocol}; }

void Behaviour::on_inbound_stream(InboundStream stream) {
  if (!state_->running()) return;
  async::spawn_detached(state_->context->executor(), detail::accept_circuit(state_, std::move(stream)),
                        "relay stop stream");
}

bool Behaviour::keep_alive(ConnectionId connection) const {
  // A slot that has no connection yet keeps nothing open, as an empty optional equals no id.
  return std::any_of(state_->slots.begin(), state_->slots.end(),
                     [&](const auto& slot) { return !slot->closed && slot->connection == connection; });
}

PollResult<Behaviour::Event> Behaviour::poll() {
  return poll_queue<Event>(state_->queue);
}

}  // namespace quibex::p2p::relay
