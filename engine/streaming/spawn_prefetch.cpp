#include "engine/streaming/spawn_prefetch.hpp"

#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/streaming/fetch_chunk_for_stream.hpp"
#include "engine/streaming/streaming_logger.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace quibex::engine {

namespace {

// One read-ahead: its missing chunks, taken in order by its fetchers, and the server's slot it
// holds until its last fetcher ends.
struct ReadAhead {
  std::shared_ptr<const StreamingState> state;
  std::vector<std::string> chunk_ids;
  async::TaskSlots::Slot slot;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> fetchers_left{0};
};

// One of the read-ahead's fetchers: as many as may fetch at once run, each taking the next
// chunk no other has taken, which keeps the same bound as one task per chunk held back by a
// semaphore, without the waiting tasks.
boost::asio::awaitable<void> prefetch_fetcher(std::shared_ptr<ReadAhead> read_ahead) {
  const auto logger = stream_log::logger();
  for (;;) {
    const auto index = read_ahead->next.fetch_add(1);
    if (index >= read_ahead->chunk_ids.size()) break;
    const auto& chunk_id = read_ahead->chunk_ids[index];
    try {
      auto fetched = co_await prefetch_fetch_chunk(*read_ahead->state, chunk_id);
      if (fetched) {
        logger->debug("[streaming] prefetch: chunk {} fetched", chunk_id);
      } else {
        logger->debug("[streaming] prefetch: chunk {} failed: {}", chunk_id, log::escape(fetched.error().message()));
      }
    } catch (const std::exception& error) {
      logger->debug("[streaming] prefetch: chunk {} failed: {}", chunk_id, log::escape(error.what()));
    }
  }
  if (read_ahead->fetchers_left.fetch_sub(1) == 1) logger->debug("[streaming] prefetch complete");
}

boost::asio::awaitable<void> prefetch_chunks(boost::asio::any_io_executor executor,
                                             std::shared_ptr<const StreamingState> state,
                                             std::vector<std::string> chunk_ids, async::TaskSlots::Slot slot) {
  const auto logger = stream_log::logger();
  auto missing = missing_chunk_ids(state->data_dir / "chunks", chunk_ids);
  if (missing.empty()) {
    logger->debug("[streaming] prefetch: all chunks already cached");
    co_return;
  }
  logger->info("[streaming] prefetch: fetching {} chunks from P2P", missing.size());
  const auto fetchers = std::min(missing.size(), kReadAheadFetchesAtOnce);
  auto read_ahead = std::make_shared<ReadAhead>(std::move(state), std::move(missing), std::move(slot));
  read_ahead->fetchers_left = fetchers;
  for (std::size_t i = 0; i < fetchers; ++i) {
    async::spawn_detached(executor, prefetch_fetcher(read_ahead), "read-ahead");
  }
}

}  // namespace

std::vector<std::string> missing_chunk_ids(const std::filesystem::path& chunk_folder,
                                           const std::vector<std::string>& chunk_ids) {
  std::vector<std::string> missing;
  for (const auto& id : chunk_ids) {
    std::error_code error;
    // Stored chunks are named by their lower-case digest.
    if (!std::filesystem::exists(chunk_folder / (lower_case_id(id) + ".bin"), error)) missing.push_back(id);
  }
  return missing;
}

void spawn_prefetch(const boost::asio::any_io_executor& executor, std::shared_ptr<const StreamingState> state,
                    const Manifest& manifest, std::size_t next_index) {
  const auto count = manifest.chunks.size();
  if (next_index >= count) return;
  const auto end = std::min(next_index + kReadAheadChunks, count);
  std::vector<std::string> window(manifest.chunks.begin() + static_cast<std::ptrdiff_t>(next_index),
                                  manifest.chunks.begin() + static_cast<std::ptrdiff_t>(end));
  const auto logger = stream_log::logger();
  auto slot = state->read_aheads->try_take();
  if (!slot) {
    logger->debug("[streaming] prefetch skipped: {} read-aheads already running", kReadAheadsAtOnce);
    return;
  }
  logger->info("[streaming] prefetching {} chunks (indices {}-{})", window.size(), next_index, end - 1);
  // After the caller's turn, not inline and not beside: the answer that asked for it must not
  // wait while the read-ahead looks through the store and sends its first lookups, and waking
  // another thread for it held that answer back by up to a third of a millisecond here.
  async::spawn_detached_apart(executor,
                               prefetch_chunks(executor, std::move(state), std::move(window), std::move(*slot)),
                               "read-ahead");
}

}  // namespace quibex::engine
