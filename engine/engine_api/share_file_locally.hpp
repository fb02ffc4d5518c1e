#pragma once
// The local half of sharing a file: checking it against the size limit and the storage
// quota, storing its chunks and manifest, and listing it in the local keyword index. What it
// returns is what the network half publishes.

#include "engine/engine_api/manifest_record.hpp"
#include "engine/engine_error.hpp"
#include "engine/records/manifest.hpp"
#include "engine/records/search_entry.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace quibex::engine {

struct Engine;

inline constexpr std::uint64_t kLargestSharedFile = 10'737'418'240;

struct LocalShare {
  std::string file_id;
  Manifest manifest;
  SearchEntry entry;
  ManifestRecord record;
};

// Takes the engine lock only to read the storage folder and quota and, later, around the
// local index update; the file is read and hashed without it. Everything written before a
// failure stays.
EngineResult<LocalShare> share_file_locally(Engine& engine, const std::filesystem::path& path, std::string title);

}  // namespace quibex::engine
