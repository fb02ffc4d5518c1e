/*
 * Hands out the shared sender map together with its lock, so the map lasts as long as any holder.
 */
#include "engine/engine_api/chunk_waiters.hpp"

namespace quibex::engine {

ChunkWaiters::ChunkWaiters() : shared_(std::make_shared<Shared>()) {}

boost::asio::awaitable<ChunkWaiters::Locked> ChunkWaiters::lock() const {
  // Copied before the wait, so the mutex survives even if this object goes away meanwhile.
  auto shared = shared_;
  auto guard = co_await shared->mutex.lock();
  auto* senders = &shared->senders;
  co_return Locked(std::move(shared), std::move(guard), senders);
}

}  // namespace quibex::engine
