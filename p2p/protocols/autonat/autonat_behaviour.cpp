/*
 * Connects the AutoNAT client and server tasks to the swarm through one shared state. Swarm events
 * update the known connections and candidate addresses there, the spawned tasks work on the same
 * state, and poll() draws events from its queue.
 */
#include "p2p/protocols/autonat/autonat_behaviour.hpp"

#include "common/async/spawn.hpp"
#include "p2p/protocols/autonat/autonat_state.hpp"

namespace quibex::p2p::autonat {

Behaviour::Behaviour(PeerId local, Config config)
    : state_(std::make_shared<detail::State>(std::move(local), std::move(config))) {}

Behaviour::~Behaviour() {
  // The spawned tasks were handed the shared state, so it can outlive this object; it is marked
  // and its work stopped explicitly.
  state_->alive = false;
  // The schedule is empty until attach() has run.
  if (state_->schedule) state_->schedule->cancel();
  state_->dial_backs.clear();
}

const NatStatus& Behaviour::nat_status() const { return state_->status; }

std::size_t Behaviour::confidence() const { return state_->confidence; }

void Behaviour::attach(SwarmContext& context) {
  // Context and schedule are set before the client task is spawned. The context is kept as a plain
  // pointer that on_inbound_stream() dereferences, so attach() must come first.
  state_->context = &context;
  state_->schedule.emplace(context.executor());
  async::spawn_detached(context.executor(), detail::run_client(state_), "autonat probes");
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  state_->dial_backs.on_swarm_event(event);
  if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
    // A repeated connection id replaces the earlier entry.
    state_->connections.insert_or_assign(established->connection,
                                         detail::KnownConnection{established->peer, established->endpoint});
  } else if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
    state_->connections.erase(closed->connection);
  } else if (const auto* candidate = std::get_if<NewExternalAddrCandidate>(&event)) {
    state_->add_candidate(candidate->address);
  }
}

std::vector<std::string> Behaviour::inbound_protocols(ConnectionId /*connection*/) const { return {kProtocol}; }

void Behaviour::on_inbound_stream(InboundStream stream) {
  async::spawn_detached(state_->context->executor(), detail::serve(state_, std::move(stream)), "autonat dial-back");
}

PollResult<Behaviour::Event> Behaviour::poll() {
  return poll_queue<Event>(state_->queue);
}

}  // namespace quibex::p2p::autonat
