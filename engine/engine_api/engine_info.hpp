#pragma once
// A copy of what the engine knows about itself, taken at one moment.

#include "engine/dht/privacy_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine {

struct EngineInfo {
  bool started = false;
  std::optional<std::string> peer_id;
  std::vector<std::string> listen_addrs;
  std::uint64_t storage_used_bytes = 0;
  std::uint64_t storage_quota_bytes = 0;
  // The storage folder as shown to the user.
  std::optional<std::string> data_dir;
  PrivacyMode privacy_mode = PrivacyMode::Normal;
  bool tor_connected = false;

  bool operator==(const EngineInfo&) const = default;
};

}  // namespace quibex::engine
