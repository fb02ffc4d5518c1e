/*
 * Tries a local port by opening a TCP connection, dropping it at once and logging the outcome. A
 * failed connection is an answer rather than an error: it is logged as a warning and returned as
 * false.
 */
#include "engine/tor_transport.hpp"

#include "common/log.hpp"
#include "engine/log_targets.hpp"
#include "p2p/transport/tcp_stream.hpp"

#include <boost/asio/ip/address.hpp>

namespace quibex::engine {

boost::asio::awaitable<bool> probe_tor_socks(std::uint16_t port) {
  const boost::asio::ip::tcp::endpoint proxy(boost::asio::ip::make_address("127.0.0.1"), port);
  const auto shown = "127.0.0.1:" + std::to_string(port);
  auto logger = log::get(log_target::kTorTransport);
  auto connection = co_await p2p::tcp_connect(proxy);
  if (!connection) {
    logger->warn("[tor] SOCKS5 proxy not reachable at {}: {}", shown, connection.error().display());
    co_return false;
  }
  (*connection)->reset();
  logger->info("[tor] SOCKS5 proxy reachable at {}", shown);
  co_return true;
}

}  // namespace quibex::engine
