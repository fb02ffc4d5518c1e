#pragma once
// The storage folder's layout: chunk files ("{chunk id}.bin" in "chunks"), manifests
// ("{file id}.json" in "manifests"), the local keyword index ("kw_{word}.json" in "index")
// and preview copies ("downloads").

#include "engine/engine_error.hpp"

#include <array>
#include <filesystem>
#include <string_view>

namespace quibex::engine {

// In the order the start creates them.
inline constexpr std::array<std::string_view, 4> kStorageFolders{"chunks", "manifests", "index", "downloads"};

// Creates the four folders in `data_dir`, with every missing parent. The first failure ends
// it with the system's text; folders made before it stay.
EngineResult<void> create_storage_folders(const std::filesystem::path& data_dir);

}  // namespace quibex::engine
