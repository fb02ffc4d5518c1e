#pragma once
// The settings a start runs with: the configuration, with whatever the environment overrides.
// A variable that is unset, not valid UTF-8 or not of its form leaves the configured value.

#include "engine/dht/privacy_mode.hpp"
#include "engine/engine_api/engine_config.hpp"
#include "engine/engine_api/environment.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine {

struct EffectiveSettings {
  std::filesystem::path data_dir;          // NODE_STORAGE, verbatim (even when empty)
  std::uint16_t listen_port = 0;           // LISTEN_PORT
  std::vector<std::string> bootstrap_addrs;  // BOOTSTRAP_ADDRS, even when it lists nothing
  PrivacyMode privacy_mode = PrivacyMode::Normal;  // PRIVACY_MODE
  std::optional<std::uint16_t> tor_socks_port;     // TOR_SOCKS_PORT
  std::uint64_t quota_bytes = 0;           // never from the environment

  bool operator==(const EffectiveSettings&) const = default;
};

EffectiveSettings effective_settings(EngineConfig config, const Environment& environment);

}  // namespace quibex::engine
