#pragma once
// The settings of the identify behaviour; the defaults are what ships.

#include <chrono>
#include <cstddef>
#include <string>

namespace quibex::p2p::identify {

inline constexpr const char* kProtocol = "/ipfs/id/1.0.0";
inline constexpr const char* kPushProtocol = "/ipfs/id/push/1.0.0";

struct Config {
  std::string protocol_version = "ipfs/0.1.0";
  std::string agent_version = "quibex-p2p/0.1.0";
  // How often a connection's remote is asked again after the first answer.
  std::chrono::steady_clock::duration interval = std::chrono::minutes(5);
  // Peers whose listen addresses are kept for later dials.
  std::size_t cache_size = 100;
  // The longest one exchange (opening the stream, sending or reading the message) may take.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
};

}  // namespace quibex::p2p::identify
