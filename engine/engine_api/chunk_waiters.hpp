#pragma once
// The gossip chunk fetches still waiting for an answer, one map per started engine. A fetcher
// registers its sender under the chunk before it asks the network, and whoever receives the
// chunk completes every sender of that chunk at once. The map may stay locked while its holder
// awaits, and it is never locked by anyone who holds the engine lock.

#include "common/async/async_mutex.hpp"
#include "common/async/oneshot.hpp"
#include "engine/engine_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quibex::engine {

using ChunkFetchResult = EngineResult<std::vector<std::uint8_t>>;
// Chunk identifier, as the fetcher wrote it into its request, to its senders in the order they
// registered.
using ChunkSenders = std::unordered_map<std::string, std::vector<async::OneshotSender<ChunkFetchResult>>>;

class ChunkWaiters {
 public:
  // The map, for as long as the holder keeps this.
  class Locked {
   public:
    ChunkSenders& senders() { return *senders_; }

   private:
    friend class ChunkWaiters;
    Locked(std::shared_ptr<void> keep, async::AsyncMutex::Guard guard, ChunkSenders* senders)
        : keep_(std::move(keep)), guard_(std::move(guard)), senders_(senders) {}
    // Declared first so that the guard is released while the map still exists.
    std::shared_ptr<void> keep_;
    async::AsyncMutex::Guard guard_;
    ChunkSenders* senders_;
  };

  // A new, empty map; copies share it.
  ChunkWaiters();

  boost::asio::awaitable<Locked> lock() const;

 private:
  struct Shared {
    async::AsyncMutex mutex;
    ChunkSenders senders;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quibex::engine
