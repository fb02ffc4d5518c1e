// DhtClient::request_chunk: one chunk from one peer, with retries of transient failures.

#include "common/async/time.hpp"
#include "common/log.hpp"
#include "engine/dht/dht_client.hpp"
#include "engine/dht/dht_logger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string_view>

namespace quibex::engine {
namespace {

// Failures whose display text holds one of these are worth another attempt; matched
// case-sensitively anywhere in the text.
constexpr std::array<std::string_view, 6> kRetryMarkers = {"ConnectionClosed", "Timeout",   "connection",
                                                           "DialFailure",      "Io(Custom", "channel closed"};

bool is_retryable(const EngineError& error) {
  for (auto marker : kRetryMarkers)
    if (error.message().find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

boost::asio::awaitable<EngineResult<Bytes>> DhtClient::request_chunk(p2p::PeerId peer, std::string chunk_id,
                                                                     std::uint32_t attempt_limit) const {
  if (!loop_executor_) co_return co_await request_chunk_here(std::move(peer), std::move(chunk_id), attempt_limit);
  // Three exchanges with the loop per attempt: beside it, none waits for a thread to wake. The
  // caller's cancellation follows the fetch there.
  co_return co_await boost::asio::co_spawn(
      loop_executor_, request_chunk_here(std::move(peer), std::move(chunk_id), attempt_limit),
      boost::asio::use_awaitable);
}

boost::asio::awaitable<EngineResult<Bytes>> DhtClient::request_chunk_here(p2p::PeerId peer, std::string chunk_id,
                                                                          std::uint32_t attempt_limit) const {
  const auto& logger = dht_log::logger();
  const Timings& t = *timings_;
  std::optional<EngineError> last_error;

  for (std::uint32_t index = 0; index < attempt_limit; ++index) {
    const std::uint32_t attempt = index + 1;
    const bool more_attempts = attempt < attempt_limit;

    // No co_await inside an if: GCC 12 destroys the awaited temporary twice there.
    auto connected = co_await ensure_connected(peer);
    if (!connected) {
      logger->warn("[dht] chunk request attempt {}/{}: connection failed: {}", attempt, attempt_limit,
                   log::escape(connected.error().message()));
      last_error = std::move(connected).error();
      if (more_attempts) co_await async::sleep_for(t.real(t.connect_failure_pause));
      continue;
    }

    const auto identify_limit = index == 0 ? t.identify_first_limit : t.identify_later_limit;
    const auto identify_seconds = std::chrono::duration_cast<std::chrono::seconds>(identify_limit).count();
    logger->info("[dht] waiting for identify from {} (timeout={}s, attempt {})", peer, identify_seconds, attempt);
    auto identified = co_await wait_for_identify(peer, static_cast<std::uint64_t>(identify_seconds));
    if (identified) {
      logger->info("[dht] identify complete for {}, sending chunk request", peer);
    } else {
      // A peer that is slow to identify may still answer: the request goes out regardless.
      logger->warn("[dht] identify wait failed for {} (attempt {}): {}", peer, attempt,
                   log::escape(identified.error().message()));
      co_await async::sleep_for(t.real(t.identify_failure_pause));
    }

    auto response = co_await request_chunk_once(peer, chunk_id);
    if (response) {
      if (index > 0) logger->info("[dht] chunk {} succeeded on retry {} from {}", log::escape(chunk_id), attempt, peer);
      co_return std::move(response);
    }
    const bool retryable = is_retryable(response.error());
    logger->warn("[dht] chunk request attempt {}/{} failed (retryable={}): {}", attempt, attempt_limit, retryable,
                 log::escape(response.error().message()));
    last_error = std::move(response).error();
    if (!retryable) co_return fail(std::move(*last_error));
    if (more_attempts) {
      const auto pause = t.request_retry_base + t.request_retry_step * index;
      logger->info("[dht] waiting {}ms before retry {}", pause.count(), attempt + 1);
      co_await async::sleep_for(t.real(pause));
    }
  }

  if (last_error) co_return fail(std::move(*last_error));
  co_return engine_error(fmt::format("chunk request failed after {} attempts", attempt_limit));
}

}  // namespace quibex::engine
