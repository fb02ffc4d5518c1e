#include "engine/engine_api/join_manifest_pieces.hpp"

#include "common/log.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/drive.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/log_targets.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/validate_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace quibex::engine {

namespace {

// Providers asked per piece, each with this many attempts.
constexpr std::size_t kPieceProviders = 3;
constexpr std::uint32_t kPieceAttempts = 5;

bool holds_piece(const Bytes& bytes, const std::string& piece_id) {
  return hash::to_hex(hash::blake3(bytes)) == piece_id;
}

// A copy that does not match its identifier counts as absent.
std::optional<Bytes> stored_piece(const std::filesystem::path& data_dir, const std::string& piece_id) {
  auto bytes = read_whole_file(data_dir / "chunks" / (piece_id + ".bin"));
  if (!bytes || !holds_piece(*bytes, piece_id)) return std::nullopt;
  return std::move(*bytes);
}

EngineResult<Bytes> fetch_piece(async::Runtime& runtime, const DhtClient& dht, const std::string& piece_id) {
  auto providers = drive(runtime, dht.find_providers(piece_id));
  if (!providers) return fail(EngineError("provider lookup failed", std::move(providers).error()));
  EngineError last_error("no provider found");
  const auto asked = std::min(providers->size(), kPieceProviders);
  for (std::size_t p = 0; p < asked; ++p) {
    const auto& peer = (*providers)[p];
    auto bytes = drive(runtime, dht.request_chunk(peer, piece_id, kPieceAttempts));
    if (!bytes) {
      api_log::logger()->debug("[engine] manifest piece {} request to {} failed: {}", piece_id, peer.to_string(),
                  log::escape(bytes.error().message()));
      last_error = std::move(bytes).error();
      continue;
    }
    if (!holds_piece(*bytes, piece_id)) {
      api_log::logger()->warn("[engine] manifest piece {} from {} has invalid hash", piece_id, peer.to_string());
      last_error = EngineError("hash mismatch");
      continue;
    }
    return std::move(*bytes);
  }
  // The gossip fall-back, which asks every node at once for a piece no provider delivered,
  // belongs here once downloads have it.
  return fail(std::move(last_error));
}

}  // namespace

EngineResult<std::string> join_manifest_pieces(async::Runtime& runtime, const DhtClient& dht,
                                               const std::optional<std::filesystem::path>& data_dir,
                                               const std::vector<std::string>& piece_ids) {
  std::string joined;
  const auto count = piece_ids.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto failed = [&](EngineError cause) {
      return fail(EngineError(fmt::format("failed to fetch manifest piece {}/{}", i + 1, count), std::move(cause)));
    };
    if (auto valid = validate_id(piece_ids[i]); !valid) return failed(std::move(valid).error());
    // Digests are written in lower case; so are the names of stored pieces.
    const std::string piece_id = lower_case_id(piece_ids[i]);

    std::optional<Bytes> piece;
    if (data_dir) piece = stored_piece(*data_dir, piece_id);
    if (!piece) {
      auto fetched = fetch_piece(runtime, dht, piece_id);
      if (!fetched) return failed(std::move(fetched).error());
      piece = std::move(*fetched);
    }
    joined.append(piece->begin(), piece->end());
  }
  return joined;
}

}  // namespace quibex::engine
