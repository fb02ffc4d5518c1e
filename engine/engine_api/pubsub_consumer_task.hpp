#pragma once
// The engine's one reader of the gossip the node receives: it answers other nodes' chunk
// requests, hands answers to this node's gossip fetches, and indexes the files others announce.

#include "common/async/channel.hpp"
#include "engine/dht/dht_client.hpp"
#include "engine/dht/pubsub_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace quibex::engine {

struct Engine;

// At most this many chunk answers are on their way at once; a request that comes while they
// all are is dropped, so a flood of requests costs bounded memory and delays nothing else.
inline constexpr std::size_t kChunkAnswersInFlight = 8;

// Handles one message at a time, in arrival order, and returns once the gossip channel is
// closed and empty. Chunk answers are published from tasks of their own, so that the consumer
// keeps reading while the node is busy.
boost::asio::awaitable<void> pubsub_consumer_task(std::string own_peer_id, std::filesystem::path chunk_folder,
                                                  async::Receiver<PubsubMessage> gossip, std::weak_ptr<Engine> engine,
                                                  DhtClient dht);

}  // namespace quibex::engine
