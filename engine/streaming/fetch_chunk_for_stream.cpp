#include "engine/streaming/fetch_chunk_for_stream.hpp"

#include "common/async/time.hpp"
#include "common/log.hpp"
#include "engine/engine_api/fetch_chunk_via_gossipsub.hpp"
#include "engine/engine_api/stored_chunk.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/streaming/streaming_logger.hpp"
#include "engine/validate_id.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace quibex::engine {

namespace {

constexpr std::uint32_t kStreamAttemptsPerProvider = 5;

std::size_t providers_asked(ChunkFetchRole role) { return role == ChunkFetchRole::playback ? 3 : 2; }

std::string_view text_prefix(ChunkFetchRole role) {
  return role == ChunkFetchRole::playback ? "gossipsub: " : "prefetch: ";
}

std::int64_t whole_seconds(std::chrono::milliseconds nominal) {
  return std::chrono::duration_cast<std::chrono::seconds>(nominal).count();
}

// A verified chunk goes into the store; one that cannot be stored only costs a later fetch.
void keep_fetched_chunk(const std::filesystem::path& data_dir, const std::string& chunk_id, const ChunkBytes& bytes,
                        ChunkFetchRole role) {
  const auto folder = data_dir / "chunks";
  if (role == ChunkFetchRole::read_ahead) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  if (auto stored = store_chunk_now(folder, chunk_id, bytes); !stored) {
    const auto error = log::escape(stored.error().message());
    if (role == ChunkFetchRole::playback) {
      stream_log::logger()->warn("[streaming] failed to cache chunk {}: {}", chunk_id, error);
    } else {
      stream_log::logger()->warn("[streaming] prefetch: failed to cache chunk {}: {}", chunk_id, error);
    }
  }
}

// The read-ahead stores what it fetches before it ends, so that its end means the chunks are
// there. A range being answered does not wait for the disk: the chunk goes into the store from
// a task of its own, sharing the bytes that are already on their way to the client.
boost::asio::awaitable<void> keep_fetched(const StreamingState& state, const std::string& chunk_id,
                                          const SharedChunk& bytes, ChunkFetchRole role) {
  if (role == ChunkFetchRole::read_ahead) {
    keep_fetched_chunk(state.data_dir, chunk_id, *bytes, role);
    co_return;
  }
  // Deferred, not posted: it runs once this thread's turn ends, which is after the answer's
  // first bytes went out, while waking another thread for it now would hold the answer back
  // (up to half a millisecond here). (The executor is named first: GCC 12 destroys the
  // temporaries of a co_await expression twice.)
  const auto executor = co_await boost::asio::this_coro::executor;
  auto store = [data_dir = state.data_dir, chunk_id, bytes] {
    try {
      keep_fetched_chunk(data_dir, chunk_id, *bytes, ChunkFetchRole::playback);
    } catch (const std::exception& error) {
      stream_log::logger()->warn("[streaming] failed to cache chunk {}: {}", chunk_id, log::escape(error.what()));
    }
  };
  boost::asio::defer(executor, std::move(store));
}

boost::asio::awaitable<std::optional<ChunkBytes>> from_stream_providers(const StreamingState& state,
                                                                        const std::string& chunk_id,
                                                                        ChunkFetchRole role) {
  const auto logger = stream_log::logger();
  const bool playback = role == ChunkFetchRole::playback;
  // A failed lookup leaves only the gossip fall-back.
  auto providers = co_await state.dht.find_providers(chunk_id);
  const std::size_t found = providers ? providers->size() : 0;
  if (playback) logger->info("[streaming] chunk {} has {} known provider(s)", chunk_id, found);
  const auto asked = std::min(found, providers_asked(role));
  for (std::size_t j = 0; j < asked; ++j) {
    const auto peer = (*providers)[j].to_string();
    if (playback) logger->debug("[streaming] trying provider {}/{} ({}) for chunk {}", j + 1, asked, peer, chunk_id);
    auto bytes = co_await state.dht.request_chunk((*providers)[j], chunk_id, kStreamAttemptsPerProvider);
    if (!bytes) {
      const auto error = log::escape(bytes.error().message());
      if (playback) {
        logger->warn("[streaming] chunk {} failed from {}: {}", chunk_id, peer, error);
      } else {
        logger->debug("[streaming] prefetch: chunk {} from {} failed: {}", chunk_id, peer, error);
      }
      continue;
    }
    const auto digest = chunk_digest(*bytes);
    if (digest != chunk_id) {
      if (playback) {
        logger->warn("[streaming] chunk {} from {} has invalid hash: expected {} got {}", chunk_id, peer, chunk_id,
                     digest);
      }
      continue;
    }
    if (playback) {
      logger->info("[streaming] chunk {} received from {} ({} bytes, hash verified)", chunk_id, peer, bytes->size());
    }
    co_return std::move(*bytes);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<EngineResult<ChunkBytes>> from_stream_gossip(const StreamingState& state,
                                                                    const std::string& chunk_id, ChunkFetchRole role) {
  const auto logger = stream_log::logger();
  const bool playback = role == ChunkFetchRole::playback;
  if (playback) logger->info("[streaming] chunk {} falling back to gossipsub broadcast", chunk_id);
  const auto& timings = state.dht.timings();
  const std::string prefix(text_prefix(role));
  GossipWait wait{playback ? timings.gossip_fetch_wait : timings.prefetch_gossip_wait, prefix,
                  prefix + "chunk waiter channel closed"};
  auto bytes = co_await fetch_chunk_via_gossipsub(state.dht, state.waiters, state.peer_id, chunk_id, std::move(wait));
  if (!bytes) co_return fail(std::move(bytes).error());
  if (const auto digest = chunk_digest(*bytes); digest != chunk_id) {
    if (playback) {
      logger->warn("[streaming] chunk {} via gossipsub has invalid hash: expected {} got {}", chunk_id, chunk_id,
                   digest);
    }
    co_return engine_error(prefix + "chunk hash mismatch");
  }
  co_return std::move(*bytes);
}

boost::asio::awaitable<EngineResult<SharedChunk>> fetch_chunk(const StreamingState& state, std::string chunk_id,
                                                             ChunkFetchRole role) {
  if (auto valid = validate_id(chunk_id); !valid) co_return fail(std::move(valid).error());
  // Stored chunks are named by their digest, which is written in lower case.
  chunk_id = lower_case_id(chunk_id);
  const auto logger = stream_log::logger();
  const bool playback = role == ChunkFetchRole::playback;

  auto stored = read_stored_chunk(state.data_dir / "chunks" / (chunk_id + ".bin"), chunk_id);
  if (stored.bytes) {
    if (playback) logger->debug("[streaming] chunk {} found in local cache", chunk_id);
    co_return std::make_shared<const ChunkBytes>(std::move(*stored.bytes));
  }
  if (stored.error) co_return engine_error(stored.error.message());
  if (stored.mismatched) logger->warn("[streaming] stored chunk {} does not match its identifier; fetching it again", chunk_id);
  if (playback) logger->info("[streaming] chunk {} NOT in cache, fetching from P2P network...", chunk_id);

  const auto& timings = state.dht.timings();
  // Named before the co_await: GCC 12 destroys a temporary of a co_await expression twice.
  auto network = state.network_chunks ? state.network_chunks(state, chunk_id, role)
                                      : fetch_chunk_from_network(state, chunk_id, role);
  auto within_limit = async::with_timeout(std::move(network), timings.real(timings.stream_chunk_limit));
  // Beside the network loop, the lookup, the request's commands and their answers wait for no
  // other thread to wake; only the fetch's start and its result cross threads.
  // (No co_await in a conditional expression: GCC 12 destroys its temporaries twice.)
  std::optional<EngineResult<ChunkBytes>> fetched;
  if (const auto& loop = state.dht.loop_executor()) {
    auto beside_loop = boost::asio::co_spawn(loop, std::move(within_limit), boost::asio::use_awaitable);
    fetched = co_await std::move(beside_loop);
  } else {
    fetched = co_await std::move(within_limit);
  }
  if (!fetched) {
    co_return engine_error(fmt::format("{}chunk fetch timeout ({}s)", playback ? "stream: " : "prefetch: ",
                                       whole_seconds(timings.stream_chunk_limit)));
  }
  if (!*fetched) co_return fail(std::move(*fetched).error());
  auto chunk = std::make_shared<const ChunkBytes>(std::move(**fetched));
  // Stored here, past the time limit's strand: a store posted from inside it would hold the
  // strand, and with it the answer, until the disk is done.
  co_await keep_fetched(state, chunk_id, chunk, role);
  co_return chunk;
}

}  // namespace

boost::asio::awaitable<EngineResult<ChunkBytes>> fetch_chunk_from_network(const StreamingState& state,
                                                                          std::string chunk_id, ChunkFetchRole role) {
  if (auto provided = co_await from_stream_providers(state, chunk_id, role)) co_return std::move(*provided);
  auto gossiped = co_await from_stream_gossip(state, chunk_id, role);
  if (gossiped && role == ChunkFetchRole::playback) {
    stream_log::logger()->debug("[streaming] chunk {} received via gossipsub (hash verified)", chunk_id);
  }
  co_return gossiped;
}

boost::asio::awaitable<EngineResult<SharedChunk>> fetch_chunk_for_stream(const StreamingState& state,
                                                                         std::string chunk_id) {
  return fetch_chunk(state, std::move(chunk_id), ChunkFetchRole::playback);
}

boost::asio::awaitable<EngineResult<SharedChunk>> prefetch_fetch_chunk(const StreamingState& state,
                                                                       std::string chunk_id) {
  return fetch_chunk(state, std::move(chunk_id), ChunkFetchRole::read_ahead);
}

}  // namespace quibex::engine
