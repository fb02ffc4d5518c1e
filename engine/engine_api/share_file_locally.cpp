/*
 * Takes a file into local storage in stages, each of which needs the one before: settings are
 * copied under the lock, size and quota are checked, and then chunks, manifest, network record and
 * index entry follow. The file identifier comes from storing the chunks, so nothing can be named
 * after it earlier. The first failing stage ends the share with its error.
 */
#include "engine/engine_api/share_file_locally.hpp"

#include "engine/atomic_file.hpp"
#include "engine/engine_api/dir_size.hpp"
#include "engine/engine_api/engine.hpp"
#include "engine/engine_api/mime_type_of.hpp"
#include "engine/engine_api/store_file_chunks.hpp"
#include "engine/engine_api/update_local_index.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>
#include <span>

namespace quibex::engine {
EngineResult<LocalShare> share_file_locally(Engine& engine, const std::filesystem::path& path, std::string title) {
  std::filesystem::path data_dir;
  std::uint64_t quota = 0;
  {
    std::lock_guard lock(engine.lock);
    if (!engine.state.started) return engine_error("engine not started");
    if (!engine.state.data_dir) return engine_error("missing data_dir");
    data_dir = *engine.state.data_dir;
    quota = engine.state.storage_quota_bytes;
  }

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return engine_error("file does not exist");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The limit is 10 × 1024³ bytes, and a file of exactly that size is accepted.
  if (size > kLargestSharedFile) {
    return engine_error(fmt::format("file too large: {} bytes (max {} bytes / 10 GB)", size, kLargestSharedFile));
  }
  const std::string mime = mime_type_of(path);

  // Checked before reading, so that a share the quota refuses costs no read of the file.
  const std::uint64_t used = storage_in_use(data_dir);
  // A file may fill the quota exactly: with 900 of 1000 bytes in use, 100 more fit and 101 do not.
  if (used + size > quota) {
    return engine_error(fmt::format("quota exceeded: used={} + file={} > quota={}", used, size, quota));
  }

  auto stored = store_file_chunks(path, size, data_dir / "chunks");
  if (!stored) return fail(std::move(stored).error());

  LocalShare share;
  share.file_id = stored->file_id;
  // The title is moved into the manifest, so the index entry below must read it from there and not
  // from the parameter.
  share.manifest = Manifest{stored->file_id, std::move(title), mime, size, kChunkSize, std::move(stored->chunk_ids)};
  const std::string json = serialize_manifest(share.manifest, JsonForm::Indented);
  // Written after the chunks, so that a manifest on disk names chunks that have already been
  // stored.
  if (const auto error = write_file_atomically(data_dir / "manifests" / (share.file_id + ".json"),
                                               {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()})) {
    return engine_error(error.message());
  }
  auto record = make_manifest_record(share.manifest, data_dir / "chunks");
  if (!record) return fail(std::move(record).error());
  share.record = std::move(*record);

  share.entry = SearchEntry{share.file_id, share.manifest.title, mime, size};
  {
    // The gossip consumer updates the same index under this lock, so neither can overwrite the
    // other's change.
    std::lock_guard lock(engine.lock);
    if (auto indexed = update_local_index(data_dir / "index", share.entry); !indexed) {
      return fail(std::move(indexed).error());
    }
  }
  return share;
}

}  // namespace quibex::engine
