#pragma once
// The settings of the ping behaviour; the defaults are what ships.

#include <chrono>

namespace quibex::p2p::ping {

inline constexpr const char* kProtocol = "/ipfs/ping/1.0.0";

struct Config {
  // The pause between two pings of one connection.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(15);
  // The longest one round trip may take before it counts as failed.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
};

}  // namespace quibex::p2p::ping
