#pragma once
// Which chunks a byte range touches, and which bytes of each.

#include <cstdint>
#include <vector>

namespace quibex::engine {

struct ChunkPiece {
  std::uint64_t chunk_index = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const ChunkPiece&) const = default;
};

// In ascending chunk order; empty when the range starts after the last chunk. `chunk_size`
// must not be 0.
std::vector<ChunkPiece> plan_chunk_pieces(std::uint64_t first, std::uint64_t last, std::uint64_t chunk_size,
                                          std::uint64_t chunk_count);

}  // namespace quibex::engine
