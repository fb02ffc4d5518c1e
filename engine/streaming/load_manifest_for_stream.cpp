/*
 * Turns a file id into a checked manifest, trying the data directory first and the DHT second.
 * Once a local file has been found its result is final: a copy that cannot be read, parsed or
 * checked ends the request with that error, and the DHT is not asked. A manifest from the DHT is
 * checked against the same id and then written to the local path, where later calls look first.
 */
#include "engine/streaming/load_manifest_for_stream.hpp"

#include "common/log.hpp"
#include "engine/engine_api/check_network_manifest.hpp"
#include "engine/engine_api/fetch_manifest_record.hpp"
#include "engine/engine_api/record_manifest.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/streaming/quoted_path.hpp"
#include "engine/streaming/streaming_logger.hpp"
#include "engine/validate_id.hpp"

#include <string_view>

namespace quibex::engine {

namespace {

// Parsing alone is not enough: the manifest must also pass the check against the id it was asked
// for under.
EngineResult<Manifest> parsed_and_checked(std::string_view json, const std::string& file_id) {
  auto manifest = deserialize_manifest(json);
  if (!manifest) return engine_error(std::move(manifest).error());
  if (auto checked = check_network_manifest(*manifest, file_id); !checked) return fail(std::move(checked).error());
  return std::move(*manifest);
}

// The local copy, parsed and checked, or as it was when its file was last read.
EngineResult<std::shared_ptr<const Manifest>> local_manifest(const StreamingState& state,
                                                             const std::filesystem::path& path,
                                                             const FileStamp& stamp, const std::string& file_id) {
  // A hit skips both parsing and checking, which holds because only manifests that passed
  // parsed_and_checked are kept below.
  if (auto known = state.manifests->find(path, stamp)) return known;
  auto bytes = read_whole_file(path);
  if (!bytes) return engine_error(bytes.error().message());
  auto manifest = parsed_and_checked({reinterpret_cast<const char*>(bytes->data()), bytes->size()}, file_id);
  if (!manifest) return fail(std::move(manifest).error());
  // The cache and the caller share this one object, so it is const from here on.
  auto shared = std::make_shared<const Manifest>(std::move(*manifest));
  // Kept under the state seen before the read: a file changed meanwhile is read again next time.
  state.manifests->keep(path, stamp, shared);
  return shared;
}

}  // namespace

// `state` is held by reference across the suspensions below, so the caller must keep it alive
// until the coroutine finishes.
boost::asio::awaitable<EngineResult<std::shared_ptr<const Manifest>>> load_manifest_for_stream(
    const StreamingState& state, std::string file_id) {
  // Neither the path nor the record key is built from the id until it has passed.
  if (auto valid = validate_id(file_id); !valid) co_return fail(std::move(valid).error());
  const auto logger = stream_log::logger();
  const auto path = state.data_dir / "manifests" / (lower_case_id(file_id) + ".json");
  logger->info("[streaming] checking local manifest at {}", quoted_path(path));

  if (const auto stamp = file_stamp(path)) {
    logger->info("[streaming] found local manifest");
    co_return local_manifest(state, path, *stamp, file_id);
  }

  logger->info("[streaming] manifest not local, fetching from DHT...");
  auto record = co_await fetch_manifest_record(state.dht, "manifest:" + file_id);
  if (!record) {
    logger->error("[streaming] DHT get failed: {}", log::escape(record.error().message()));
    co_return fail(std::move(record).error());
  }
  // Two levels of failure: the outer result says the lookup itself failed, an empty inner value
  // that it ended without a record.
  if (!*record) {
    logger->error("[streaming] manifest NOT found in DHT for file_id={}", file_id);
    co_return engine_error("manifest not found in DHT");
  }
  logger->info("[streaming] manifest found in DHT ({} bytes)", (*record)->size());

  // Pieces of the large form are read from the store but not added to it: the joined copy is
  // what is kept.
  const ChunkSources sources{state.dht, state.waiters, state.peer_id, state.data_dir / "chunks"};
  auto found = co_await read_record_manifest(sources, std::string((*record)->begin(), (*record)->end()));
  if (!found) co_return fail(std::move(found).error());
  if (auto checked = check_network_manifest(found->manifest, file_id); !checked) {
    co_return fail(std::move(checked).error());
  }
  // Failing to save costs only a later fetch, so it is logged and the request still gets its
  // manifest.
  if (auto error = keep_local_manifest_copy(path, found->json)) {
    logger->warn("[streaming] failed to cache manifest locally: {}", error.message());
  }
  // The in-memory cache is not filled here; that happens when a later call reads the saved file.
  co_return std::make_shared<const Manifest>(std::move(found->manifest));
}

}  // namespace quibex::engine
