#pragma once
// Reading a manifest stored in the large form: its pieces, each from the first source that has
// a copy matching its identifier (this node's store, the nodes that provide it, gossip), joined
// in order.

#include "engine/engine_api/obtain_chunk.hpp"
#include "engine/engine_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace quibex::engine {

// The joined bytes, or "failed to fetch manifest piece {i}/{n}" over the last source's error.
boost::asio::awaitable<EngineResult<std::string>> join_manifest_pieces(const ChunkSources& sources,
                                                                       const std::vector<std::string>& piece_ids);

}  // namespace quibex::engine
