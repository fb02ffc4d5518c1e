#pragma once
// What an operation that goes to the network copies out of the engine state, under the engine
// lock, before it lets the lock go.

#include "common/async/runtime.hpp"
#include "engine/dht/dht_client.hpp"
#include "engine/engine_api/chunk_waiters.hpp"
#include "engine/engine_error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quibex::engine {

struct Engine;

struct NetworkParts {
  DhtClient dht;
  std::shared_ptr<async::Runtime> runtime;
  std::optional<std::filesystem::path> data_dir;
  std::optional<ChunkWaiters> waiters;
  std::optional<std::string> peer_id;
};

// "engine not started", "dht not started" or "runtime not started" for a state without one.
EngineResult<NetworkParts> copy_network_parts(Engine& engine);

}  // namespace quibex::engine
