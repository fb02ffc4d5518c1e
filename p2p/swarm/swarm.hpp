#pragma once
// A swarm over one behaviour B: the owner listens, dials and polls it for SwarmEvent<B::Event>.
// Only the owner's task touches it, on the swarm's strand (executor()); run the owner there.

#include "p2p/swarm/swarm_core.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quibex::p2p {

template <class B>
class Swarm {
 public:
  using Event = SwarmEvent<typename B::Event>;

  // `executor` is the run time's; the swarm makes its own strand on it.
  Swarm(Keypair identity, boost::asio::any_io_executor executor, SwarmConfig config, std::unique_ptr<B> behaviour)
      : behaviour_(std::move(behaviour)),
        core_(std::make_unique<SwarmCore>(std::move(identity), std::move(executor), std::move(config), *behaviour_)) {}

  B& behaviour() { return *behaviour_; }
  SwarmCore& core() { return *core_; }
  boost::asio::any_io_executor executor() const { return core_->executor(); }
  boost::asio::any_io_executor connection_executor(ConnectionId connection) const {
    return core_->connection_executor(connection);
  }
  const PeerId& local_peer_id() const { return core_->local_peer_id(); }

  Result<ListenerId, TransportError> listen_on(const Multiaddr& address) { return core_->listen_on(address); }
  Result<ConnectionId, DialError> dial(DialOpts opts) { return core_->dial(std::move(opts)); }
  bool is_connected(const PeerId& peer) const { return core_->is_connected(peer); }
  void add_external_address(const Multiaddr& address) { core_->add_external_address(address); }

  // The next event, or nothing for now. Events of the network come first; the behaviour is
  // polled until it has an event or nothing left, its actions carried out on the way.
  std::optional<Event> poll() {
    for (;;) {
      if (auto network = core_->poll_network()) {
        return std::visit([](auto&& event) { return Event(std::move(event)); }, std::move(*network));
      }
      auto output = behaviour_->poll();
      if (!output) return std::nullopt;
      if (output->index() == 0) return Event(BehaviourEvent<typename B::Event>{std::move(std::get<0>(*output))});
      core_->apply(std::move(std::get<1>(*output)));
    }
  }

  // Returns once poll() may have something, or at `deadline`.
  boost::asio::awaitable<void> ready(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    return core_->wait(deadline);
  }

  boost::asio::awaitable<Event> next_event() {
    for (;;) {
      auto event = poll();
      if (event) co_return std::move(*event);
      co_await core_->wait();
    }
  }

 private:
  // Declared first so that it is destroyed last: the core's tasks may reach it until the core
  // is gone.
  std::unique_ptr<B> behaviour_;
  std::unique_ptr<SwarmCore> core_;
};

}  // namespace quibex::p2p
