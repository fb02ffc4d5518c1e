#pragma once
// The two ends of the gossip chunk exchange as this node's gossip consumer plays them: the
// answer to another node's request, and the hand-over of an answer to this node's fetchers.

#include "engine/engine_api/chunk_waiters.hpp"
#include "engine/records/wire_msg.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace quibex::engine {

// The answer to `request` from `chunk_folder`: the chunk in Base64, or "chunk not found" (also
// for an identifier that is not 64 hexadecimal characters, which touches no file) or
// "read failed: {e}".
WireMsg::ChunkResp answer_chunk_request(const WireMsg::ChunkReq& request, const std::filesystem::path& chunk_folder);

// Completes every waiter of the chunk with its own copy of the bytes when `response` carries
// the chunk it names. Any other answer (a refusal, missing or undecodable data, bytes of
// another digest) completes no one: a later good answer, or the fetch's own time limit, will.
boost::asio::awaitable<void> hand_over_chunk(const WireMsg::ChunkResp& response, const ChunkWaiters& waiters);

}  // namespace quibex::engine
