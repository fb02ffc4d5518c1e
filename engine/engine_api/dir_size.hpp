#pragma once
// How much a storage sub-folder holds, as the quota and the statistics count it.

#include "engine/engine_error.hpp"

#include <cstdint>
#include <filesystem>

namespace quibex::engine {

// The summed lengths of the files directly inside `folder`: sub-folders are not entered, and
// neither they nor symbolic links count. A folder that cannot be seen (one not created yet)
// holds 0; a failure to list it or to read one of its entries is returned.
EngineResult<std::uint64_t> dir_size(const std::filesystem::path& folder);

// What the storage folder's quota counts: its "chunks" and "manifests" together, a folder that
// cannot be measured counting 0.
std::uint64_t storage_in_use(const std::filesystem::path& data_dir);

}  // namespace quibex::engine
