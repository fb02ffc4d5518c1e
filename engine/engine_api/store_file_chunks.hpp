#pragma once
// Reading a file to share, naming it and storing its chunks, without ever holding more of it
// than one 256 KiB piece per hashing thread.

#include "engine/engine_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quibex::engine {

inline constexpr std::uint64_t kChunkSize = 262'144;

struct StoredChunks {
  // BLAKE3 of the whole content, lower-case hexadecimal.
  std::string file_id;
  // BLAKE3 of each 262,144-byte slice in file order, repeats included.
  std::vector<std::string> chunk_ids;
};

// Reads the `size` bytes of `file`, each core reading, hashing and writing chunks of its own,
// and writes each chunk to "{chunk id}.bin" in `chunk_folder` unless a file of that name is
// already there (which is then left as it is). Chunk files are written under temporary names
// and renamed into place in batches once the disk holds them. A file whose length is not
// `size` by the time it is read (it grew or shrank meanwhile) fails. Open, read and write
// failures give the system's text; chunk files renamed into place before a failure stay, no
// other is left under a chunk's name.
EngineResult<StoredChunks> store_file_chunks(const std::filesystem::path& file, std::uint64_t size,
                                             const std::filesystem::path& chunk_folder);

}  // namespace quibex::engine
