#pragma once
// Answers another node's chunk request from the local chunk folder.

#include "engine/chunk_protocol.hpp"
#include "p2p/core/peer_id.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quibex::engine {

// Only a 64-character hexadecimal identifier is ever looked up (lower-cased, as chunk files
// are named); anything else is answered like a chunk that is not stored, without touching
// the file system.
ChunkResponse serve_chunk_request(const p2p::PeerId& peer, const ChunkRequest& request,
                                  const std::optional<std::filesystem::path>& chunk_folder);

// The error text of a not-found answer: the peer's own, or "not found".
std::string chunk_not_found_error(const std::optional<std::string>& error);

}  // namespace quibex::engine
