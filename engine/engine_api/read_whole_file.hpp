#pragma once
// Reads a whole file, reporting the system's error when it cannot.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace quibex::engine {

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace quibex::engine
