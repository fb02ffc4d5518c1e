#pragma once
// Reading a manifest stored in the large form: its pieces, each taken from this node's chunk
// store when a good copy is there and otherwise from a node that provides it, checked against
// its identifier and joined in order.

#include "common/async/runtime.hpp"
#include "engine/dht/dht_client.hpp"
#include "engine/engine_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine {

// The joined bytes, or "failed to fetch manifest piece {i}/{n}" over the last source's error.
// `data_dir` is the storage folder when known; fetched pieces are not stored in it. Runs the
// network steps on `runtime`, so it must not be called from one of its threads.
EngineResult<std::string> join_manifest_pieces(async::Runtime& runtime, const DhtClient& dht,
                                               const std::optional<std::filesystem::path>& data_dir,
                                               const std::vector<std::string>& piece_ids);

}  // namespace quibex::engine
