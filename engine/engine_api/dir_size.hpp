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

}  // namespace quibex::engine
