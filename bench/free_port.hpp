#pragma once
// A loopback port nothing listens on right now, for an engine whose address a benchmark must know
// before it starts: the engine's start reports the port it was given, not the one it bound.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace quibex::bench {

inline std::uint16_t free_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

}  // namespace quibex::bench
