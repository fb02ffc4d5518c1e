/*
 * Checks chunk files against their identifiers when reading, and writes single chunks through a
 * staged batch of one.
 */
#include "engine/engine_api/stored_chunk.hpp"

#include "engine/hash/blake3.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/staged_files.hpp"

namespace quibex::engine {

StoredChunk read_stored_chunk(const std::filesystem::path& path, std::string_view chunk_id) {
  StoredChunk stored;
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // A missing file is an ordinary miss: every field keeps its default, so callers can tell it
    // from a failed read.
    if (bytes.error() != std::errc::no_such_file_or_directory) stored.error = bytes.error();
    return stored;
  }
  if (chunk_digest(*bytes) != chunk_id) {
    // store_file_chunks skips names already present, so a bad copy left here would block its
    // replacement.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    stored.mismatched = true;
    return stored;
  }
  stored.bytes = std::move(*bytes);
  return stored;
}

std::string chunk_digest(std::span<const std::uint8_t> bytes) { return hash::to_hex(hash::blake3(bytes)); }

EngineResult<void> store_chunk_now(const std::filesystem::path& folder, const std::string& chunk_id,
                                   std::span<const std::uint8_t> bytes) {
  StagedFiles staged(folder);
  if (auto written = staged.stage(chunk_id + ".bin", bytes); !written) return written;
  return staged.commit();
}

}  // namespace quibex::engine
