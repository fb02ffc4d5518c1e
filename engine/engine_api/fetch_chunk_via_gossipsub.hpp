#pragma once
// The last source of a chunk: asking every node on the chunk request topic at once, without
// knowing which holds it. The answer reaches this node's gossip consumer, which hands it over
// through the chunk waiters.

#include "engine/dht/dht_client.hpp"
#include "engine/engine_api/chunk_waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace quibex::engine {

// The bytes of the first good answer, unchecked (the caller tests them against `chunk_id`);
// the publish error unchanged; "chunk waiter closed"; or "chunk fetch timeout (30s)" when no
// good answer came within the wait. A fetch that ends without an answer takes its waiter (and
// any other abandoned one of the chunk) out of the map.
boost::asio::awaitable<ChunkFetchResult> fetch_chunk_via_gossipsub(DhtClient dht, ChunkWaiters waiters,
                                                                   std::string own_peer_id, std::string chunk_id);

// How long a fetch waits and what it says when it gives up; the texts carry the nominal wait.
struct GossipWait {
  std::chrono::milliseconds nominal;
  // "{prefix}chunk fetch timeout ({seconds}s)"
  std::string timeout_prefix;
  std::string closed_text;
};

// The same with another wait and other texts.
boost::asio::awaitable<ChunkFetchResult> fetch_chunk_via_gossipsub(DhtClient dht, ChunkWaiters waiters,
                                                                   std::string own_peer_id, std::string chunk_id,
                                                                   GossipWait wait);

}  // namespace quibex::engine
