// The relay client's transport and its listeners: thin fronts over the shared state, whose
// coroutines (relay_tasks.cpp) do the work on the swarm's strand.

#include "common/async/spawn.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/protocols/relay/relay_state.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quibex::p2p::relay {

namespace asio = boost::asio;

namespace {

// Room for a listener's news until the swarm takes it; the swarm takes each at once.
constexpr std::size_t kListenerQueue = 256;

// Holds the receiving end of the slot's channel. Reading it needs no access to the slot, and
// closing goes through the strand.
class RelayListener final : public Listener {
 public:
  RelayListener(std::shared_ptr<detail::State> state, std::shared_ptr<detail::Slot> slot,
                async::Receiver<ListenerEvent> events, asio::any_io_executor strand)
      : state_(std::move(state)), slot_(std::move(slot)), events_(std::move(events)), strand_(std::move(strand)) {}

  asio::awaitable<ListenerEvent> next() override {
    auto event = co_await events_.async_receive(asio::use_awaitable);
    // A channel that has ended reads as a plain end without an error, so calling again after the
    // last event still gives an answer.
    if (!event) co_return ListenerDone{};
    co_return std::move(*event);
  }

  void close() override {
    // Slots and timers are changed on the strand, so the work is moved there. The lambda holds its
    // own pointers, so the listener may be destroyed before it runs. If the slot has already
    // ended, end_slot does nothing.
    asio::dispatch(strand_, [state = state_, slot = slot_] { state->end_slot(slot, std::nullopt); });
  }

 private:
  std::shared_ptr<detail::State> state_;
  std::shared_ptr<detail::Slot> slot_;
  async::Receiver<ListenerEvent> events_;
  asio::any_io_executor strand_;
};

class RelayTransport final : public Transport {
 public:
  explicit RelayTransport(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}

  // Uses the same parser as dial, so an address accepted here is not refused there as unsupported.
  bool can_dial(const Multiaddr& address) const override { return parse_dial_address(address).has_value(); }

  asio::awaitable<Result<RawConnection, TransportError>> dial(Multiaddr address) override {
    auto circuit = parse_dial_address(address);
    if (!circuit) co_return fail(TransportError::not_supported(address));
    auto connected = co_await detail::dial_circuit(state_, std::move(address), std::move(*circuit));
    co_return connected;
  }

  Result<std::unique_ptr<Listener>, TransportError> listen(const Multiaddr& address) override {
    auto circuit = parse_listen_address(address);
    if (!circuit) return fail(TransportError::not_supported(address));
    // Must come before the context is dereferenced below.
    if (!state_->running()) return fail(TransportError::other(address, "the relay client is not running"));
    auto strand = state_->context->executor();
    auto channel = async::make_channel<ListenerEvent>(kListenerQueue);
    // The slot gets the sending half and the listener the receiving half, so end_slot can finish
    // the listener by dropping the sender.
    auto slot = std::make_shared<detail::Slot>(std::move(*circuit), std::move(channel.first), strand);
    // Listed before the task is spawned, so that the slot can be found and erased however soon the
    // task runs.
    state_->slots.push_back(slot);
    // The task gets its own copy of the slot pointer, which leaves this one free to be moved into
    // the listener.
    async::spawn_detached(strand, detail::hold_reservation(state_, slot), "relay reservation");
    return std::unique_ptr<Listener>(
        std::make_unique<RelayListener>(state_, std::move(slot), std::move(channel.second), strand));
  }

 private:
  std::shared_ptr<detail::State> state_;
};

}  // namespace

// Transport and behaviour must share one state: the behaviour's side delivers what the transport's
// coroutines report.
Client make_client(PeerId local_peer) {
  auto state = std::make_shared<detail::State>(std::move(local_peer));
  Client client;
  client.transport = std::make_unique<RelayTransport>(state);
  client.behaviour = std::make_unique<Behaviour>(std::move(state));
  return client;
}

}  // namespace quibex::p2p::relay
