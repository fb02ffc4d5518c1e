#pragma once
// One chunk from the first source that has it: this node's chunk store, then the nodes that
// provide it, then every node at once through gossip. Whatever comes from a store or the
// network is used only when its digest is the chunk's identifier.

#include "engine/dht/dht_client.hpp"
#include "engine/engine_api/chunk_waiters.hpp"
#include "engine/staged_files.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quibex::engine {

struct ChunkSources {
  DhtClient dht;
  ChunkWaiters waiters;
  std::string own_peer_id;
  // This node's chunk store, when there is one.
  std::optional<std::filesystem::path> chunk_folder;
  // Where a chunk fetched from the network goes on its way into the store: staged there, and
  // under its name once the owner commits. Nothing is stored without it.
  StagedFiles* staging = nullptr;
  // Set once whoever asked no longer wants the chunk: the fetch then stops before its next
  // request rather than running through every attempt. Null: the chunk is always wanted.
  std::shared_ptr<const std::atomic<bool>> given_up;
};

// How the lines of one fetch read: "{tag} {what} has 2 provider(s), ...".
struct ChunkLabel {
  std::string_view tag;
  std::string what;
};

// The chunk's bytes, or the last gossip attempt's error. `use_store` false skips the store
// (the network is asked even for a chunk held here). A copy in the store that does not match
// its identifier counts as absent and is removed, so that the fetched one takes its place. An
// identifier that is not 64 hexadecimal digits fails at once: no bytes could ever match it.
// Bytes from the network are staged in `sources.staging` when there is one.
boost::asio::awaitable<EngineResult<Bytes>> obtain_chunk(const ChunkSources& sources, std::string chunk_id,
                                                         ChunkLabel label, bool use_store);

// The copy of the chunk in `sources.chunk_folder`, when there is one and it matches its
// identifier; a copy that does not match is removed. Nothing for an identifier that is none.
std::optional<Bytes> stored_chunk_copy(const ChunkSources& sources, std::string_view chunk_id);

// A chunk, and whether it came from the network, so that it is not in the store yet.
struct ObtainedChunk {
  Bytes bytes;
  bool fetched = false;
};

// The same, for a caller that stores what was fetched itself, away from the fetch's own path:
// `sources.staging` is not used. The sources are copied, so the fetch may outlive its caller.
boost::asio::awaitable<EngineResult<ObtainedChunk>> obtain_chunk_unstored(ChunkSources sources, std::string chunk_id,
                                                                          ChunkLabel label, bool use_store);

}  // namespace quibex::engine
