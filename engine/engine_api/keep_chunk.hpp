#pragma once
// The one way a chunk (of a file, or a piece of a large manifest) enters the chunk store.

#include "engine/engine_error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace quibex::engine {

// Writes `bytes` to "{chunk_id}.bin" in `chunk_folder` unless a file of that name is already
// there, which is then left as it is. A write failure gives the system's text.
EngineResult<void> keep_chunk(const std::filesystem::path& chunk_folder, const std::string& chunk_id,
                              std::span<const std::uint8_t> bytes);

}  // namespace quibex::engine
