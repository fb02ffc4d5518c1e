#pragma once
// A stand-in for a relay in swarm tests: /ip4/127.0.0.1/tcp/<port>/p2p-circuit is a plain TCP
// connection to <port>, but both ends are told its addresses hold /p2p-circuit, so the swarm and
// its behaviours treat it as relayed.

#include "p2p/transport/tcp_transport.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace quibex::p2p::test {

class LoopbackRelayTransport final : public Transport {
 public:
  explicit LoopbackRelayTransport(boost::asio::any_io_executor executor) : tcp_(std::move(executor)) {}

  bool can_dial(const Multiaddr& address) const override {
    const auto direct = before_circuit(address);
    return direct && tcp_.can_dial(*direct);
  }

  boost::asio::awaitable<Result<RawConnection, TransportError>> dial(Multiaddr address) override {
    const auto direct = before_circuit(address);
    if (!direct) co_return fail(TransportError::not_supported(address));
    auto connection = co_await tcp_.dial(*direct);
    if (connection) connection->remote_address = address;
    co_return connection;
  }

  Result<std::unique_ptr<Listener>, TransportError> listen(const Multiaddr& address) override {
    const auto direct = before_circuit(address);
    if (!direct) return fail(TransportError::not_supported(address));
    auto inner = tcp_.listen(*direct);
    if (!inner) return fail(std::move(inner).error());
    return std::unique_ptr<Listener>(std::make_unique<CircuitListener>(std::move(inner).value()));
  }

 private:
  class CircuitListener final : public Listener {
   public:
    explicit CircuitListener(std::unique_ptr<Listener> inner) : inner_(std::move(inner)) {}

    boost::asio::awaitable<ListenerEvent> next() override {
      auto event = co_await inner_->next();
      if (auto* fresh = std::get_if<ListenerNewAddress>(&event)) fresh->address.append(Component::p2p_circuit());
      if (auto* incoming = std::get_if<ListenerIncoming>(&event)) {
        incoming->connection.remote_address.append(Component::p2p_circuit());
      }
      co_return event;
    }
    void close() override { inner_->close(); }

   private:
    std::unique_ptr<Listener> inner_;
  };

  // The TCP address before /p2p-circuit; nothing for an address without it.
  static std::optional<Multiaddr> before_circuit(const Multiaddr& address) {
    const auto& parts = address.components();
    const auto circuit = std::find_if(parts.begin(), parts.end(),
                                      [](const Component& part) { return part.protocol() == Protocol::P2pCircuit; });
    if (circuit == parts.end()) return std::nullopt;
    return Multiaddr(std::vector<Component>(parts.begin(), circuit));
  }

  TcpTransport tcp_;
};

}  // namespace quibex::p2p::test
