/*
 * Answers a request in one pass: the identifier is checked, turned into a file name and the whole
 * file read into the response. Each failure becomes a response too, with false and a reason, so
 * the caller has no separate error to handle.
 */
#include "engine/dht/serve_chunk.hpp"

#include "common/log.hpp"
#include "engine/dht/dht_logger.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/validate_id.hpp"

#include <system_error>

namespace quibex::engine {

namespace {

using dht_log::logger;

ChunkResponse not_found(std::string reason) { return ChunkResponse(false, {}, std::move(reason)); }

}  // namespace

std::string chunk_not_found_error(const std::optional<std::string>& error) { return error ? *error : "not found"; }

ChunkResponse serve_chunk_request(const p2p::PeerId& peer, const ChunkRequest& request,
                                  const std::optional<std::filesystem::path>& chunk_folder) {
  // The identifier is the other node's own text, so the log lines use this escaped copy while the
  // lookup uses the original.
  const auto shown_id = log::escape(request.chunk_id, 128);
  logger()->info("[dht] chunk request from {} for {}", peer, shown_id);
  if (!chunk_folder) return not_found("no chunks directory");
  auto missing = [&] {
    logger()->debug("[dht] chunk {} not found locally", shown_id);
    return not_found("chunk not found");
  };
  // Anything but a chunk identifier is answered as a chunk that is not here, unlooked-for.
  if (!validate_id(request.chunk_id)) return missing();
  // The identifier becomes part of a path here, so the check above has to come first: 64
  // hexadecimal characters can hold neither a separator nor a dot.
  auto bytes = read_whole_file(*chunk_folder / (lower_case_id(request.chunk_id) + ".bin"));
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return missing();
  // Other read failures are warnings, and their system message goes back to the asking node.
  if (!bytes) {
    const auto reason = bytes.error().message();
    logger()->warn("[dht] chunk {} read error: {}", shown_id, reason);
    return not_found("read error: " + reason);
  }
  logger()->info("[dht] serving chunk {} to {} ({} bytes)", shown_id, peer, bytes->size());
  return ChunkResponse(true, std::move(*bytes), std::nullopt);
}

}  // namespace quibex::engine
