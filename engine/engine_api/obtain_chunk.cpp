/*
 * Finds one chunk by asking its sources in turn. obtain_chunk wraps obtain_chunk_unstored, which
 * checks and lower-cases the identifier, then goes through stored_chunk_copy, from_providers and
 * from_gossip and stops at the first that returns bytes. Provider failures are only logged, so for
 * a valid identifier the error a caller sees comes from the gossip stage. Both network stages
 * compare the digest before they return bytes, and given_up is read between requests, not during
 * one.
 */
#include "engine/engine_api/obtain_chunk.hpp"

#include "common/async/time.hpp"
#include "common/log.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/fetch_chunk_via_gossipsub.hpp"
#include "engine/engine_api/stored_chunk.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/validate_id.hpp"

#include <algorithm>

namespace quibex::engine {
namespace {

constexpr std::size_t kProvidersTried = 3;
constexpr std::uint32_t kAttemptsPerProvider = 5;
constexpr int kGossipAttempts = 5;

std::string digest_text(const Bytes& bytes) { return chunk_digest(bytes); }

bool given_up(const ChunkSources& sources) { return sources.given_up && sources.given_up->load(); }

constexpr const char* kGivenUp = "chunk no longer wanted";

std::optional<Bytes> stored_copy(const std::filesystem::path& path, const std::string& chunk_id) {
  auto stored = read_stored_chunk(path, chunk_id);
  if (stored.mismatched) {
    api_log::logger()->warn("[engine] stored chunk {} does not match its identifier; fetching it again", chunk_id);
  }
  return std::move(stored.bytes);
}

// An empty result covers every way this stage ends without bytes: a failed lookup, no providers,
// failed or mismatched answers, or a chunk given up. The caller moves on to from_gossip in all
// these cases, and it is there that giving up becomes an error.
boost::asio::awaitable<std::optional<Bytes>> from_providers(const ChunkSources& sources, const std::string& chunk_id,
                                                            const ChunkLabel& label) {
  const auto logger = api_log::logger();
  auto providers = co_await sources.dht.find_providers(chunk_id);
  if (!providers || providers->empty()) co_return std::nullopt;
  logger->info("{} {} has {} provider(s), trying direct request", label.tag, label.what, providers->size());
  // Of 7 providers the first 3 are asked, of 2 both.
  const auto tried = std::min(providers->size(), kProvidersTried);
  for (std::size_t p = 0; p < tried && !given_up(sources); ++p) {
    const auto& peer = (*providers)[p];
    auto bytes = co_await sources.dht.request_chunk(peer, chunk_id, kAttemptsPerProvider);
    if (!bytes) {
      logger->debug("{} {} request to {} failed: {}", label.tag, label.what, peer, log::escape(bytes.error().message()));
      continue;
    }
    const auto digest = digest_text(*bytes);
    // Wrong bytes end this provider's turn; the same peer is not asked again, the next one is.
    if (digest != chunk_id) {
      logger->warn("{} {} from {} has invalid hash: expected {} got {}", label.tag, label.what, peer, chunk_id, digest);
      continue;
    }
    logger->info("{} {} received from {} ({} bytes, hash verified)", label.tag, label.what, peer, bytes->size());
    co_return std::move(*bytes);
  }
  co_return std::nullopt;
}

// The last source, so unlike from_providers it reports an error: that of the latest attempt, where
// bytes of another digest count as "hash mismatch".
boost::asio::awaitable<EngineResult<Bytes>> from_gossip(const ChunkSources& sources, const std::string& chunk_id,
                                                        const ChunkLabel& label) {
  const auto logger = api_log::logger();
  const auto& timings = sources.dht.timings();
  if (given_up(sources)) co_return engine_error(kGivenUp);
  logger->info("{} {} falling back to gossipsub broadcast", label.tag, label.what);
  EngineError last_error("no gossip attempt");
  for (int attempt = 1; attempt <= kGossipAttempts; ++attempt) {
    auto bytes = co_await fetch_chunk_via_gossipsub(sources.dht, sources.waiters, sources.own_peer_id, chunk_id);
    if (!bytes) {
      logger->warn("{} {} gossipsub attempt {}/{}: {}", label.tag, label.what, attempt, kGossipAttempts,
                   log::escape(bytes.error().message()));
      last_error = std::move(bytes).error();
    } else if (const auto digest = digest_text(*bytes); digest != chunk_id) {
      logger->warn("{} {} via gossipsub has invalid hash: expected {} got {}", label.tag, label.what, chunk_id, digest);
      last_error = EngineError("hash mismatch");
    } else {
      logger->debug("{} {} fetched via gossipsub (attempt {}, hash verified)", label.tag, label.what, attempt);
      co_return std::move(*bytes);
    }
    // Reached after each failed attempt, the fifth included, so five failures cost five pauses.
    // Reading the flag after the pause means that giving up during it starts no further broadcast.
    co_await async::sleep_for(timings.real(timings.gossip_attempt_pause));
    if (given_up(sources)) co_return engine_error(kGivenUp);
  }
  co_return fail(std::move(last_error));
}

}  // namespace

std::optional<Bytes> stored_chunk_copy(const ChunkSources& sources, std::string_view chunk_id) {
  if (!sources.chunk_folder || !validate_id(chunk_id)) return std::nullopt;
  // Lower-cased here as well, because outside callers may pass capitals; obtain_chunk_unstored
  // passes an identifier already lowered.
  const auto name = lower_case_id(chunk_id);
  return stored_copy(*sources.chunk_folder / (name + ".bin"), name);
}

boost::asio::awaitable<EngineResult<ObtainedChunk>> obtain_chunk_unstored(ChunkSources sources, std::string chunk_id,
                                                                          ChunkLabel label, bool use_store) {
  if (auto valid = validate_id(chunk_id); !valid) co_return fail(std::move(valid).error());
  // Digests are written in lower case, and so are the names of stored chunks.
  chunk_id = lower_case_id(chunk_id);

  if (use_store) {
    if (auto stored = stored_chunk_copy(sources, chunk_id)) co_return ObtainedChunk{std::move(*stored), false};
  }
  // The true marks bytes that came over the network; obtain_chunk stages only those, so a copy
  // read from the store is not written back.
  if (auto provided = co_await from_providers(sources, chunk_id, label)) co_return ObtainedChunk{std::move(*provided), true};
  auto gossiped = co_await from_gossip(sources, chunk_id, label);
  if (!gossiped) co_return fail(std::move(gossiped).error());
  co_return ObtainedChunk{std::move(*gossiped), true};
}

boost::asio::awaitable<EngineResult<Bytes>> obtain_chunk(const ChunkSources& sources, std::string chunk_id,
                                                         ChunkLabel label, bool use_store) {
  // The identifier is copied, not moved, as it is needed again for the staged name. It is
  // lower-cased there once more because the callee changed only its own copy.
  auto obtained = co_await obtain_chunk_unstored(sources, chunk_id, std::move(label), use_store);
  if (!obtained) co_return fail(std::move(obtained).error());
  // A store that cannot take it only costs a later fetch.
  if (obtained->fetched && sources.staging) (void)sources.staging->stage(lower_case_id(chunk_id) + ".bin", obtained->bytes);
  // Moved out only after staging, which reads the same buffer.
  co_return std::move(obtained->bytes);
}

}  // namespace quibex::engine
