#include "engine/streaming/plan_chunk_pieces.hpp"

#include <algorithm>

namespace quibex::engine {

std::vector<ChunkPiece> plan_chunk_pieces(std::uint64_t first, std::uint64_t last, std::uint64_t chunk_size,
                                          std::uint64_t chunk_count) {
  const auto first_chunk = first / chunk_size;
  const auto last_chunk = std::min(last / chunk_size, chunk_count == 0 ? 0 : chunk_count - 1);
  std::vector<ChunkPiece> plan;
  if (first_chunk > last_chunk) return plan;
  // Bounded by the number of chunks the manifest lists, which its checks tie to its size.
  plan.reserve(static_cast<std::size_t>(last_chunk - first_chunk + 1));
  for (auto i = first_chunk; i <= last_chunk; ++i) {
    const auto start = i * chunk_size;
    const auto offset = first > start ? first - start : 0;
    const auto end_in_chunk = last >= start + chunk_size - 1 ? chunk_size - 1 : last - start;
    plan.push_back({i, offset, end_in_chunk - offset + 1});
  }
  return plan;
}

}  // namespace quibex::engine
