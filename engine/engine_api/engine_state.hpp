#pragma once
// Everything the engine keeps, behind the engine lock. A fresh state is the engine before its
// start; a successful start fills it, and nothing empties it again.

#include "common/async/runtime.hpp"
#include "engine/dht/dht_client.hpp"
#include "engine/dht/privacy_mode.hpp"
#include "engine/engine_api/chunk_waiters.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine {

inline constexpr std::uint64_t kDefaultQuotaBytes = 2'147'483'648;

struct EngineState {
  // First, so that it is destroyed last: what runs on it uses the fields below.
  std::shared_ptr<async::Runtime> runtime;

  bool started = false;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> peer_id;
  std::vector<std::string> listen_addrs;
  // Stored by each measurement of the storage in use; 0 until the first.
  std::uint64_t storage_used_bytes = 0;
  std::uint64_t storage_quota_bytes = kDefaultQuotaBytes;
  std::optional<DhtClient> dht;
  std::optional<ChunkWaiters> waiters;
  std::optional<std::uint16_t> streaming_port;
  PrivacyMode privacy_mode = PrivacyMode::Normal;
  bool tor_connected = false;
};

}  // namespace quibex::engine
