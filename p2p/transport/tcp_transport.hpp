#pragma once
// TCP: dials /ip4/<a>/tcp/<p> and /ip6/<a>/tcp/<p> (a trailing /p2p/<id> is left to the
// security handshake to check) and listens on such addresses. A listener on an unspecified
// address (0.0.0.0 or ::) reports one listen address per interface address of its family.
// Names are never resolved: only literal addresses can be dialled.

#include "p2p/transport/transport.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace quibex::p2p {

class TcpTransport final : public Transport {
 public:
  // Listeners live on `executor` (the run time's, not a strand). Each connection's socket gets
  // a context of its own from there (async::spread_executor), where its work then stays.
  explicit TcpTransport(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  bool can_dial(const Multiaddr& address) const override;
  boost::asio::awaitable<Result<RawConnection, TransportError>> dial(Multiaddr address) override;
  Result<std::unique_ptr<Listener>, TransportError> listen(const Multiaddr& address) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace quibex::p2p
