#pragma once
// What every route of the streaming server shares, read-only: built once by the engine start
// and never changed, so it needs no lock.

#include "engine/dht/dht_client.hpp"
#include "engine/engine_api/chunk_waiters.hpp"

#include <filesystem>
#include <string>

namespace quibex::engine {

struct StreamingState {
  // The engine's storage folder; chunks and manifests are read and cached below it.
  std::filesystem::path data_dir;
  // The node's own peer identifier, named as the requester in gossip chunk requests.
  std::string peer_id;
  DhtClient dht;
  // The engine's own map, which its gossip consumer completes.
  ChunkWaiters waiters;
};

}  // namespace quibex::engine
