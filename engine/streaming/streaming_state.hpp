#pragma once
// What every route of the streaming server shares, read-only: built once by the engine start
// and never changed, so it needs no lock; the read-ahead slots and the manifest cache guard
// themselves.

#include "common/async/task_slots.hpp"
#include "engine/dht/dht_client.hpp"
#include "engine/engine_api/chunk_waiters.hpp"
#include "engine/streaming/manifest_cache.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quibex::engine {

struct StreamingState;

// Who wants a chunk: a range being answered, or the read-ahead after one.
enum class ChunkFetchRole { playback, read_ahead };

// Where a chunk that the store lacks comes from: its verified bytes, already stored, or the
// fetch's error. Empty means the network (providers, then gossip).
using NetworkChunkSource = std::function<boost::asio::awaitable<EngineResult<std::vector<std::uint8_t>>>(
    const StreamingState& state, std::string chunk_id, ChunkFetchRole role)>;

// The origin the page is served from: the desktop shell's own scheme on localhost.
inline constexpr const char* kPageOrigin = "quibex://localhost";
// Read-aheads running at once, over all files and connections; a range answered while they
// all run starts none.
inline constexpr std::size_t kReadAheadsAtOnce = 2;

struct StreamingState {
  // The engine's storage folder; chunks and manifests are read and cached below it.
  std::filesystem::path data_dir;
  // The node's own peer identifier, named as the requester in gossip chunk requests.
  std::string peer_id;
  // Its waits and pauses follow the engine's timings.
  DhtClient dht;
  // The engine's own map, which its gossip consumer completes.
  ChunkWaiters waiters;
  // The only origin whose pages may read answers across origins; a request from any other
  // origin is refused.
  std::string page_origin = kPageOrigin;
  NetworkChunkSource network_chunks;
  std::shared_ptr<async::TaskSlots> read_aheads = async::TaskSlots::create(kReadAheadsAtOnce);
  std::shared_ptr<ManifestCache> manifests = std::make_shared<ManifestCache>();
};

}  // namespace quibex::engine
