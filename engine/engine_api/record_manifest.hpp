#pragma once
// The manifest that a "manifest:" record stands for, shared by the engine's lookup and the
// streaming server's: the record itself, or, for the large form, its pieces joined; and the
// local copy kept of it.

#include "engine/engine_api/obtain_chunk.hpp"
#include "engine/engine_error.hpp"
#include "engine/records/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quibex::engine {

// The manifest with the bytes it was read from.
struct RecordManifest {
  Manifest manifest;
  std::string json;
};

// "manifest json invalid" over the reader's message when the record, or the joined pieces,
// are not a manifest; the pieces' fetch error otherwise. The manifest is not checked here.
boost::asio::awaitable<EngineResult<RecordManifest>> read_record_manifest(const ChunkSources& sources,
                                                                          std::string record);

// Writes `json` to `path` whole under a temporary name first, so that a reader never meets half
// a copy; an existing copy stays as it is. The system's error when the write fails.
std::error_code keep_local_manifest_copy(const std::filesystem::path& path, std::string_view json);

}  // namespace quibex::engine
