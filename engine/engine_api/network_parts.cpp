/*
 * Checks under the engine lock that the parts needed for network work exist, then returns copies
 * of them. The data folder, waiters and peer identifier may still be empty in the result.
 */
#include "engine/engine_api/network_parts.hpp"

#include "engine/engine_api/engine.hpp"

#include <mutex>

namespace quibex::engine {

EngineResult<NetworkParts> copy_network_parts(Engine& engine) {
  std::lock_guard lock(engine.lock);
  const auto& state = engine.state;
  if (!state.started) return engine_error("engine not started");
  if (!state.dht) return engine_error("dht not started");
  if (!state.runtime) return engine_error("runtime not started");
  return NetworkParts{*state.dht, state.runtime, state.data_dir, state.waiters, state.peer_id};
}

}  // namespace quibex::engine
