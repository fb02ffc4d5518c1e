/*
 * Sums file lengths one folder level deep and adds two such sums for the quota. dir_size returns a
 * failure rather than a partial sum, while storage_in_use counts the failing folder as 0 and still
 * adds the other.
 */
#include "engine/engine_api/dir_size.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quibex::engine {

EngineResult<std::uint64_t> dir_size(const std::filesystem::path& folder) {
  struct stat info {};
  // Has to precede the iterator, which would report a missing folder as an error.
  if (::stat(folder.c_str(), &info) != 0) return std::uint64_t{0};

  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return engine_error(error.message());
  std::uint64_t total = 0;
  for (const std::filesystem::directory_iterator end; entries != end;) {
    // lstat rather than the entry's cached type: the length is wanted too, and a link's
    // target must not be counted.
    struct stat entry {};
    // An entry removed after it was listed fails here and ends the whole measurement.
    if (::lstat(entries->path().c_str(), &entry) != 0) {
      return engine_error(std::error_code(errno, std::generic_category()).message());
    }
    if (!S_ISDIR(entry.st_mode) && !S_ISLNK(entry.st_mode)) total += static_cast<std::uint64_t>(entry.st_size);
    // The form with an error code returns a failed step to the caller; the ++ operator would
    // throw.
    entries.increment(error);
    if (error) return engine_error(error.message());
  }
  return total;
}

std::uint64_t storage_in_use(const std::filesystem::path& data_dir) {
  auto measured_or_zero = [](const std::filesystem::path& folder) {
    auto size = dir_size(folder);
    return size ? *size : 0;
  };
  return measured_or_zero(data_dir / "chunks") + measured_or_zero(data_dir / "manifests");
}

}  // namespace quibex::engine
