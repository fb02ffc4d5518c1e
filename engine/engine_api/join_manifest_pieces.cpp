#include "engine/engine_api/join_manifest_pieces.hpp"

#include "engine/engine_api/drive.hpp"

#include <fmt/format.h>

namespace quibex::engine {

EngineResult<std::string> join_manifest_pieces(async::Runtime& runtime, const ChunkSources& sources,
                                               const std::vector<std::string>& piece_ids) {
  std::string joined;
  const auto count = piece_ids.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto label = fmt::format("manifest piece {}/{}", i + 1, count);
    auto piece = drive(runtime, obtain_chunk(sources, piece_ids[i], {"[engine]", label}, true));
    if (!piece) return fail(EngineError(fmt::format("failed to fetch {}", label), std::move(piece).error()));
    joined.append(piece->begin(), piece->end());
  }
  return joined;
}

}  // namespace quibex::engine
