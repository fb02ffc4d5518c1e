/*
 * Turns multiaddrs into TCP connections, outbound through dial and inbound through a listener.
 * Both kinds end as a RawConnection that carries the stream, its two addresses and the executor
 * its socket runs on. listen binds synchronously and queues the addresses to announce; the
 * listener's next() hands those out first and then accepts one connection per call. After close()
 * it drains that queue and then reports ListenerDone.
 */
#include "p2p/transport/tcp_transport.hpp"

#include "common/async/spread_executor.hpp"
#include "p2p/transport/interface_addresses.hpp"
#include "p2p/transport/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace quibex::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The endpoint of /ip4|ip6/<a>/tcp/<p>, optionally followed by /p2p/<id> when `allow_peer`.
std::optional<tcp::endpoint> endpoint_of(const Multiaddr& address, bool allow_peer) {
  const auto& parts = address.components();
  // Dialling accepts two or three components, listening exactly two, so an address ending in
  // /p2p/<id> can be dialled but not listened on.
  if (parts.size() < 2 || parts.size() > (allow_peer ? 3u : 2u)) return std::nullopt;
  if (parts[0].protocol() != Protocol::Ip4 && parts[0].protocol() != Protocol::Ip6) return std::nullopt;
  if (parts[1].protocol() != Protocol::Tcp) return std::nullopt;
  if (parts.size() == 3 && parts[2].protocol() != Protocol::P2p) return std::nullopt;
  auto ip = address.ip_address();
  auto port = address.tcp_port();
  if (!ip || !port) return std::nullopt;
  return tcp::endpoint(*ip, *port);
}

Multiaddr address_of(const tcp::endpoint& endpoint) {
  auto ip = endpoint.address();
  // A v4 peer reaching a dual-stack socket shows as ::ffff:a.b.c.d.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return Multiaddr({Component::ip(ip), Component::tcp(endpoint.port())});
}

class TcpListener final : public Listener {
 public:
  TcpListener(tcp::acceptor acceptor, std::uint16_t port, std::deque<ListenerEvent> announced)
      : acceptor_(std::move(acceptor)), port_(port), due_(std::move(announced)) {}

  asio::awaitable<ListenerEvent> next() override {
    if (!due_.empty()) {
      auto event = std::move(due_.front());
      due_.pop_front();
      co_return event;
    }
    // Checked after the queue, so addresses still due are reported even when the listener has been
    // closed. Every later call ends here too.
    if (!acceptor_.is_open()) co_return ListenerDone{};
    for (;;) {
      // Each connection gets a context of its own, where its whole life then runs.
      tcp::socket socket(async::spread_executor(acceptor_.get_executor()));
      auto [error] = co_await acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      // Closing aborts a pending accept, but an accept may also have succeeded just before the
      // close. closed_ catches that case, and the new socket is dropped on return.
      if (closed_ || error == asio::error::operation_aborted) co_return ListenerDone{};
      if (error) {
        // Out of descriptors and the like: the listener survives it.
        co_return ListenerFailure{error.message()};
      }
      boost::system::error_code ignored;
      const auto local = socket.local_endpoint(ignored);
      const auto remote = socket.remote_endpoint(ignored);
      if (ignored) continue;  // reset before we looked
      RawConnection connection;
      // Executor and addresses are taken before the socket moves into the stream.
      connection.executor = socket.get_executor();
      connection.local_address = address_of(local);
      connection.remote_address = address_of(remote);
      connection.stream = std::make_unique<TcpStream>(std::move(socket));
      co_return ListenerIncoming{std::move(connection)};
    }
  }

  void close() override {
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::optional<std::uint16_t> local_port() const override { return port_; }

 private:
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::deque<ListenerEvent> due_;
  bool closed_ = false;
};

}  // namespace

// Judges only the form of the address; nothing is contacted.
bool TcpTransport::can_dial(const Multiaddr& address) const { return endpoint_of(address, true).has_value(); }

asio::awaitable<Result<RawConnection, TransportError>> TcpTransport::dial(Multiaddr address) {
  auto endpoint = endpoint_of(address, true);
  if (!endpoint) co_return fail(TransportError::not_supported(address));
  auto executor = async::spread_executor(executor_);
  // The executor is passed as a copy because the connection needs it again below.
  auto stream = co_await tcp_connect(*endpoint, executor);
  if (!stream) co_return fail(TransportError::other(address, stream.error().display()));
  RawConnection connection;
  connection.executor = std::move(executor);
  connection.local_address = address_of((*stream)->local_endpoint());
  // Built from the endpoint, so a trailing /p2p/<id> of the dialled address is not part of it.
  connection.remote_address = address_of(*endpoint);
  connection.stream = std::move(*stream);
  co_return connection;
}

Result<std::unique_ptr<Listener>, TransportError> TcpTransport::listen(const Multiaddr& address) {
  auto endpoint = endpoint_of(address, false);
  if (!endpoint) return fail(TransportError::not_supported(address));
  tcp::acceptor acceptor(executor_);
  // One error code runs through the whole setup: each step is skipped once an earlier one has
  // failed, so the first failure is the one reported.
  boost::system::error_code error;
  acceptor.open(endpoint->protocol(), error);
  // Socket options must be set between open and bind, as bind is what they affect.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  // Keeps a v6 listener to v6 traffic, in line with the addresses announced below, and leaves the
  // same port free for a separate v4 listener.
  if (!error && endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(TransportError::other(address, to_io_error(error).display()));
  // Read back from the bound socket, since the request may have been for port 0. If the system
  // then picks 50123, that number goes into the announced addresses and local_port().
  const auto port = acceptor.local_endpoint(error).port();
  if (error) return fail(TransportError::other(address, to_io_error(error).display()));

  std::deque<ListenerEvent> announced;
  if (endpoint->address().is_unspecified()) {
    for (const auto& entry : interface_addresses()) {
      if (entry.address.is_v4() != endpoint->address().is_v4()) continue;
      announced.push_back(ListenerNewAddress{address_of(tcp::endpoint(entry.address, port))});
    }
  } else {
    announced.push_back(ListenerNewAddress{address_of(tcp::endpoint(endpoint->address(), port))});
  }
  // The socket is already listening, so the system can queue connections before the first next().
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(std::move(acceptor), port, std::move(announced)));
}

}  // namespace quibex::p2p
