#pragma once
// One chunk for the streaming server: from the store when a copy there matches its identifier,
// else from the providers of the chunk and then through gossip, verified and stored on the
// way. The range being answered and the read-ahead differ in how many providers they ask, how
// long they wait for gossip and what they log.

#include "engine/engine_error.hpp"
#include "engine/streaming/streaming_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quibex::engine {

using ChunkBytes = std::vector<std::uint8_t>;
// A fetched chunk as the range being answered and the store it goes into share it.
using SharedChunk = std::shared_ptr<const ChunkBytes>;

// The chunk's bytes, verified against `chunk_id`, or the error whose text the range answer
// maps to a status: the identifier check's, the system's for a store copy that cannot be
// read, the gossip fall-back's, or "stream: chunk fetch timeout ({n}s)" when the network took
// longer than the limit for one chunk.
boost::asio::awaitable<EngineResult<SharedChunk>> fetch_chunk_for_stream(const StreamingState& state,
                                                                         std::string chunk_id);

// The same for the read-ahead: two providers, a shorter gossip wait, texts that begin
// "prefetch: ", and fewer log lines.
boost::asio::awaitable<EngineResult<SharedChunk>> prefetch_fetch_chunk(const StreamingState& state,
                                                                       std::string chunk_id);

// The network road alone (providers, then gossip): what runs when the state names no other
// source. The caller stores what it fetched.
boost::asio::awaitable<EngineResult<ChunkBytes>> fetch_chunk_from_network(const StreamingState& state,
                                                                          std::string chunk_id, ChunkFetchRole role);

}  // namespace quibex::engine
