/*
 * Serves both sides of a chunk request: it answers one from the chunk folder, and it passes a
 * received answer on to the fetches waiting for it. Received data is decoded and its BLAKE3 hash
 * compared with the identifier before the waiter map is touched.
 */
#include "engine/engine_api/gossip_chunk_answer.hpp"

#include "common/log.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/log_targets.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/records/base64.hpp"
#include "engine/validate_id.hpp"

#include <system_error>

namespace quibex::engine {

WireMsg::ChunkResp answer_chunk_request(const WireMsg::ChunkReq& request, const std::filesystem::path& chunk_folder) {
  WireMsg::ChunkResp answer{request.from, request.chunk, false, std::nullopt, std::nullopt};
  // The identifier becomes a file name below, so a malformed one is refused first, with the same
  // text as a missing chunk.
  if (!validate_id(request.chunk)) {
    answer.err = "chunk not found";
    return answer;
  }
  // Only the file name is put in lower case. The answer repeats the identifier as it was asked,
  // because the waiters are looked up by that exact spelling.
  auto bytes = read_whole_file(chunk_folder / (lower_case_id(request.chunk) + ".bin"));
  if (!bytes) {
    answer.err = bytes.error() == std::errc::no_such_file_or_directory ? std::string("chunk not found")
                                                                       : "read failed: " + bytes.error().message();
    return answer;
  }
  answer.ok = true;
  answer.data_b64 = base64_encode(*bytes);
  return answer;
}

boost::asio::awaitable<void> hand_over_chunk(const WireMsg::ChunkResp& response, const ChunkWaiters& waiters) {
    // Escaped for the log because the identifier has not been validated yet at this point.
    const auto shown_id = log::escape(response.chunk, 128);
  if (!response.ok || !response.data_b64) {
    api_log::logger()->debug("[transfer] gossip answer without chunk {}: {}", shown_id, log::escape(response.err.value_or("unknown")));
    co_return;
  }
  auto bytes = base64_decode(*response.data_b64);
  if (!bytes) {
    api_log::logger()->debug("[transfer] gossip answer for chunk {} is not Base64: {}", shown_id, bytes.error());
    co_return;
  }
  // Checked here, before any fetcher sees them: a node answering first with forged bytes
  // would otherwise end every fetch of the chunk.
  if (!validate_id(response.chunk) || hash::to_hex(hash::blake3(*bytes)) != lower_case_id(response.chunk)) {
    api_log::logger()->warn("[transfer] gossip answer for chunk {} holds other bytes; ignored", shown_id);
    co_return;
  }

  ChunkSenders::mapped_type senders;
  {
    auto locked = co_await waiters.lock();
    auto found = locked.senders().find(response.chunk);
    // Nobody is waiting, for example because an earlier answer already took the list.
    if (found == locked.senders().end()) co_return;
    // Taking the whole list under the lock means that a second answer finds no entry, and the
    // sending below runs after the lock is released.
    senders = std::move(found->second);
    locked.senders().erase(found);
  }
  for (auto& sender : senders) sender.send(ChunkFetchResult(*bytes));
}

}  // namespace quibex::engine
