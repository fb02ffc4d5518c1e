#pragma once
// Whether a Tor SOCKS proxy listens on this machine. Only a plain TCP connection is tried; no
// SOCKS bytes are exchanged.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace quibex::engine {

inline constexpr std::uint16_t kDefaultTorSocksPort = 9050;

// Connects to 127.0.0.1:`port` and closes the connection at once; true when it connected.
boost::asio::awaitable<bool> probe_tor_socks(std::uint16_t port);

}  // namespace quibex::engine
