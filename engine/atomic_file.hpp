#pragma once
// Writes a whole file under a temporary name in the same folder and renames it into place,
// so that a crash never leaves a torn file under the final name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace quibex::engine {

// The most bytes the temporary name adds to the final name (".tmp.", a process id, "." and a
// counter of up to ten digits each), so that callers can keep both within the file-name limit.
inline constexpr std::size_t kTemporaryNameExtraBytes = 5 + 10 + 1 + 10;

// `mode` is the permission of a newly created file (0600 keeps it to the owner).
std::error_code write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      unsigned mode = 0644);

// A name beside `path` that no other writer in this or another process picks: `path` with
// ".tmp.{process id}.{counter}" added, so that it never passes for a final name.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace quibex::engine
