#include "engine/engine_api/join_manifest_pieces.hpp"

#include <fmt/format.h>

namespace quibex::engine {

boost::asio::awaitable<EngineResult<std::string>> join_manifest_pieces(const ChunkSources& sources,
                                                                       const std::vector<std::string>& piece_ids) {
  std::string joined;
  const auto count = piece_ids.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Named rather than built inside the co_await: GCC 12 destroys some temporaries of a
    // co_await expression twice.
    ChunkLabel label{"[engine]", fmt::format("manifest piece {}/{}", i + 1, count)};
    auto piece = co_await obtain_chunk(sources, piece_ids[i], label, true);
    if (!piece) co_return fail(EngineError(fmt::format("failed to fetch {}", label.what), std::move(piece).error()));
    joined.append(piece->begin(), piece->end());
  }
  co_return joined;
}

}  // namespace quibex::engine
