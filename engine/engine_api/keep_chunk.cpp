/*
 * Writes a chunk's bytes into the chunk folder. An existing entry of that name counts as success
 * without comparing contents, and nothing here checks the bytes against the identifier.
 */
#include "engine/engine_api/keep_chunk.hpp"

#include "engine/atomic_file.hpp"

#include <sys/stat.h>

namespace quibex::engine {

EngineResult<void> keep_chunk(const std::filesystem::path& chunk_folder, const std::string& chunk_id,
                              std::span<const std::uint8_t> bytes) {
  const auto path = chunk_folder / (chunk_id + ".bin");
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return {};
  if (const auto error = write_file_atomically(path, bytes)) return engine_error(error.message());
  return {};
}

}  // namespace quibex::engine
