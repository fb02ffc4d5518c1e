/*
 * Measures the node on a fixed schedule and publishes the figures as JSON. Each tick takes a
 * strong reference to the engine, measures under its lock, and lets go of both before publishing,
 * so that a slow network holds up no engine operation. The task ends when a tick finds the engine
 * gone; a failed publication is logged, and the next tick tries again with new figures.
 */
#include "engine/engine_api/stats_publisher_task.hpp"

#include "common/log.hpp"
#include "engine/dht/gossip_topics.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/dir_size.hpp"
#include "engine/engine_api/engine.hpp"
#include "engine/log_targets.hpp"
#include "engine/records/node_stats.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace quibex::engine {
namespace {

// Counts entries of any kind, not just regular files. A folder that cannot be opened counts as 0,
// and an error on the way ends the count early.
std::uint32_t entry_count(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  std::uint32_t count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    ++count;
  }
  return count;
}

// Measured with the engine lock held, so that the stored figure matches one moment.
std::optional<NodeStats> measure(Engine& engine) {
  std::lock_guard lock(engine.lock);
  auto& state = engine.state;
  if (!state.started) return std::nullopt;
  NodeStats stats;
  stats.peer_id = state.peer_id.value_or("");
  stats.storage_quota_bytes = state.storage_quota_bytes;
  if (state.data_dir) {
    stats.files_shared = entry_count(*state.data_dir / "manifests");
    stats.storage_used_bytes = storage_in_use(*state.data_dir);
  }
  // Without a storage folder nothing was measured, and the default figure is stored.
  state.storage_used_bytes = stats.storage_used_bytes;
  return stats;
}

}  // namespace

boost::asio::awaitable<void> stats_publisher_task(std::weak_ptr<Engine> weak_engine, DhtClient dht) {
  const auto period = dht.timings().real(dht.timings().stats_interval);
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  // Already due, so the first wait ends at once.
  tick.expires_at(std::chrono::steady_clock::now());
  for (;;) {
    co_await tick.async_wait(boost::asio::use_awaitable);
    // Counted from the due time, not from now, so that delays do not shift the schedule. With a
    // period of 10 s and a first measurement that takes 25 s, the ticks due at 10 and 20 run at
    // once and the next one waits for 30.
    tick.expires_at(tick.expiry() + period);

    std::optional<NodeStats> stats;
    {
      // Scoped to this block: a reference held across the publication or the next wait would keep
      // the engine alive.
      const auto engine = weak_engine.lock();
      if (!engine) co_return;
      stats = measure(*engine);
    }
    // An engine that is not started skips this tick but keeps the task, which looks again at the
    // next one.
    if (!stats) continue;

    const std::string json = serialize_node_stats(*stats);
    const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(json.data()), json.size()};
    if (auto published = co_await dht.publish(std::string(kStatsTopic), bytes)) {
      api_log::logger()->debug("[engine] stats published: {} files, {}MB used", stats->files_shared,
                    stats->storage_used_bytes / 1'000'000);
    } else {
      api_log::logger()->debug("[engine] failed to publish stats: {}", published.error());
    }
  }
}

}  // namespace quibex::engine
