#pragma once
// What the application starts the engine with, before the environment has its say.

#include "engine/dht/privacy_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine {

struct EngineConfig {
  std::string data_dir;
  // Multiaddr texts, read only by the node start.
  std::vector<std::string> bootstrap_addrs;
  std::uint64_t quota_bytes = 0;
  // 0 lets the system choose.
  std::uint16_t listen_port = 0;
  PrivacyMode privacy_mode = PrivacyMode::Normal;
  std::optional<std::uint16_t> tor_socks_port;
};

}  // namespace quibex::engine
