#include "engine/engine_api/engine_handle.hpp"

#include "common/log.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/check_network_manifest.hpp"
#include "engine/engine_api/drive.hpp"
#include "engine/engine_api/network_parts.hpp"
#include "engine/engine_api/fetch_manifest_record.hpp"
#include "engine/engine_api/record_manifest.hpp"
#include "engine/log_targets.hpp"
#include "engine/lower_case_id.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/validate_id.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace quibex::engine {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

EngineResult<Manifest> EngineHandle::get_manifest(std::string file_id) const {
  auto parts = copy_network_parts(*engine_);
  if (!parts) return fail(std::move(parts).error());
  auto& runtime = parts->runtime;
  const auto& data_dir = parts->data_dir;
  // Pieces are read from the store but not added to it: the joined copy is what is kept.
  const ChunkSources sources{parts->dht, parts->waiters.value_or(ChunkWaiters{}), parts->peer_id.value_or(""),
                             data_dir ? std::optional(*data_dir / "chunks") : std::nullopt};

  // Only an identifier that can hold no separator and no dot becomes part of a path.
  std::optional<std::filesystem::path> local_copy;
  if (data_dir && validate_id(file_id)) local_copy = *data_dir / "manifests" / (lower_case_id(file_id) + ".json");

  if (local_copy) {
    std::error_code error;
    if (std::filesystem::exists(*local_copy, error)) {
      // A copy that cannot be read or parsed is passed over: the record may still be found.
      if (auto bytes = read_whole_file(*local_copy)) {
        if (auto manifest = deserialize_manifest(as_text(*bytes))) {
          api_log::logger()->debug("[engine] manifest {} loaded from local cache", file_id);
          return std::move(*manifest);
        }
      }
    }
  }

  auto record = drive(*runtime, fetch_manifest_record(sources.dht, "manifest:" + file_id));
  if (!record) return fail(EngineError("dht get failed", std::move(record).error()));
  if (!*record) return engine_error("manifest not found in DHT or local cache");

  auto found = drive(*runtime, read_record_manifest(sources, std::string(as_text(**record))));
  if (!found) return fail(std::move(found).error());
  if (auto checked = check_network_manifest(found->manifest, file_id); !checked) return fail(std::move(checked).error());

  if (local_copy) {
    if (auto error = keep_local_manifest_copy(*local_copy, found->json)) {
      api_log::logger()->debug("[engine] failed to cache manifest locally: {}", error.message());
    }
  }
  return std::move(found->manifest);
}

}  // namespace quibex::engine
