/*
 * Creates each of the storage folders with any missing parents, accepts those that already exist,
 * and stops at the first error.
 */
#include "engine/engine_api/storage_folders.hpp"

#include <system_error>

namespace quibex::engine {

EngineResult<void> create_storage_folders(const std::filesystem::path& data_dir) {
  for (const auto folder : kStorageFolders) {
    std::error_code error;
    std::filesystem::create_directories(data_dir / folder, error);
    if (error) return engine_error(error.message());
  }
  return {};
}

}  // namespace quibex::engine
