#pragma once
// Writes a whole file under a temporary name in the same folder and renames it into place,
// so that a crash never leaves a torn file under the final name.

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace quibex::engine {

// `mode` is the permission of a newly created file (0600 keeps it to the owner).
std::error_code write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      unsigned mode = 0644);

}  // namespace quibex::engine
