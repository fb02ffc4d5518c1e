#pragma once
// Reads a whole file, reporting the system's error when it cannot.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quibex::engine {

Result<std::vector<std::uint8_t>, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace quibex::engine
