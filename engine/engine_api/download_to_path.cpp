#include "engine/engine_api/engine_handle.hpp"

#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/engine.hpp"
#include "engine/engine_api/force_remote_chunks.hpp"
#include "engine/engine_api/network_parts.hpp"
#include "engine/engine_api/obtain_chunk.hpp"
#include "engine/engine_api/step_in_flight.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/output_file.hpp"
#include "engine/staged_in_batches.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <system_error>

namespace quibex::engine {

namespace fs = std::filesystem;

namespace {

Failure<EngineError> system_error(std::error_code error) { return engine_error(error.message()); }

class GivesUpAtEnd {
 public:
  explicit GivesUpAtEnd(std::shared_ptr<std::atomic<bool>> given_up) : given_up_(std::move(given_up)) {}
  GivesUpAtEnd(const GivesUpAtEnd&) = delete;
  GivesUpAtEnd& operator=(const GivesUpAtEnd&) = delete;
  ~GivesUpAtEnd() { given_up_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> given_up_;
};

// Chunks being fetched at once: 4 MiB held in memory at most, besides the chunk written. Each
// fetch starts with a lookup of its own, so the number fetched at once, more than any one
// exchange, sets the pace; on loopback eight reach 0.85 of what sixteen do.
constexpr std::size_t kChunksFetchedAtOnce = 16;

}  // namespace

EngineResult<void> EngineHandle::download_to_path(std::string file_id, std::string destination) const {
  auto parts = copy_network_parts(*engine_);
  if (!parts) return fail(std::move(parts).error());
  if (!parts->data_dir) return engine_error("missing data_dir");
  if (!parts->waiters) return engine_error("waiters not started");
  if (!parts->peer_id) return engine_error("missing peer_id");
  // Fetched chunks reach the store in batches made durable together, away from the fetches
  // (a disk wait per chunk would cost about as much as fetching it), and stay there however
  // the download ends.
  const auto chunk_folder = *parts->data_dir / "chunks";
  StagedInBatches staged_chunks(chunk_folder);
  // However the download ends, the fetches still running for it stop at their next step.
  const auto given_up = std::make_shared<std::atomic<bool>>(false);
  const GivesUpAtEnd gives_up_at_end(given_up);
  const ChunkSources sources{parts->dht, *parts->waiters, *parts->peer_id, chunk_folder, nullptr, given_up};
  auto& runtime = parts->runtime;

  auto manifest = get_manifest(file_id);
  if (!manifest) return fail(std::move(manifest).error());

  const fs::path target(destination);
  if (target.has_parent_path()) {
    std::error_code created;
    fs::create_directories(target.parent_path(), created);
    if (created) return system_error(created);
  }
  const fs::path temporary(destination + ".download");
  OutputFile output(temporary);
  if (output.error()) return system_error(output.error());

  const auto logger = api_log::logger();
  const auto n = manifest->chunks.size();
  logger->info("[download] starting {} chunks for {}", n, file_id);
  const auto label = [n](std::size_t i) { return fmt::format("chunk {}/{}", i + 1, n); };
  // Beside the network loop, a fetch's lookup, its request's three commands and their answers
  // never wait for another thread to wake; only its start and its result cross threads.
  const boost::asio::any_io_executor fetch_executor =
      sources.dht.loop_executor() ? sources.dht.loop_executor() : boost::asio::any_io_executor(runtime->executor());
  const auto start_fetch = [&](std::size_t i) {
    const auto& chunk_id = manifest->chunks[i];
    // Read for every chunk, so that a change takes effect from the next one.
    const bool use_store = !force_remote_chunks(engine_->environment("FORCE_REMOTE_CHUNKS"));
    // The store is read here: the loop's thread must never wait for the disk.
    if (use_store) {
      if (auto stored = stored_chunk_copy(sources, chunk_id)) {
        return StepInFlight<ObtainedChunk>(ObtainedChunk{std::move(*stored), false});
      }
    }
    return StepInFlight<ObtainedChunk>(fetch_executor,
                                       obtain_chunk_unstored(sources, chunk_id, {"[download]", label(i)}, false));
  };
  // The file's own digest, over the bytes as they are written.
  hash::Blake3Hasher file_digest;
  // A chunk's fetch is mostly waiting: for the lookup's answer, for the request's, for the
  // bytes on the wire. Several chunks are fetched at once, ahead of the one being written,
  // and still appended, stored and hashed in the manifest's order. Fetches left behind by a
  // failure give up at their next step.
  std::deque<StepInFlight<ObtainedChunk>> fetching;
  std::size_t started = 0;
  const auto fetch_ahead = [&] {
    while (started < n && fetching.size() < kChunksFetchedAtOnce) fetching.push_back(start_fetch(started++));
  };
  fetch_ahead();
  for (std::size_t i = 0; i < n; ++i) {
    auto chunk = fetching.front().get();
    fetching.pop_front();
    if (!chunk) return fail(EngineError(fmt::format("failed to fetch {}", label(i)), std::move(chunk).error()));
    fetch_ahead();
    if (chunk->fetched) staged_chunks.stage(lower_case_id(manifest->chunks[i]) + ".bin", chunk->bytes);
    if (auto error = output.append(chunk->bytes)) return system_error(error);
    file_digest.update(chunk->bytes);
  }
  staged_chunks.finish();
  if (auto error = output.sync()) return system_error(error);
  if (auto error = output.close()) return system_error(error);

  std::error_code measured;
  const auto size = fs::file_size(temporary, measured);
  if (measured) {
    return fail(EngineError(fmt::format("failed to stat downloaded file {}", temporary.string()),
                            EngineError(measured.message())));
  }
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  if (size != manifest->original_size) {
    discard();
    return engine_error(fmt::format("downloaded file size mismatch: expected {} bytes, got {} bytes",
                                    manifest->original_size, size));
  }
  logger->debug("[download] file size validated: {} bytes", size);
  // A manifest that lists other chunks than the file's own, stored or forged, ends here.
  const auto digest = hash::to_hex(file_digest.finalize());
  if (digest != manifest->file_id) {
    discard();
    return engine_error(fmt::format("downloaded file hash mismatch: expected {} got {}", manifest->file_id, digest));
  }

  std::error_code renamed;
  fs::rename(temporary, target, renamed);
  if (renamed) {
    return fail(EngineError(fmt::format("failed to rename {} to {}", temporary.string(), destination),
                            EngineError(renamed.message())));
  }
  logger->info("[download] complete: {} -> {}", file_id, destination);
  return {};
}

}  // namespace quibex::engine
