#include "engine/engine_api/engine_handle.hpp"

#include "engine/engine_api/engine.hpp"
#include "engine/engine_api/preview_name.hpp"
#include "engine/validate_id.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace quibex::engine {

namespace {

// Room a preview's file name leaves its title: the name with "-{id}.{extension}" and the
// download's ".download" after it must fit the file system's 255 bytes.
std::size_t name_bytes_left(std::string_view extension) {
  constexpr std::size_t kFileNameBytes = 255;
  constexpr std::size_t kIdentifierBytes = 64;
  constexpr std::size_t kDownloadSuffixBytes = std::string_view(".download").size();
  return kFileNameBytes - 1 - kIdentifierBytes - 1 - extension.size() - kDownloadSuffixBytes;
}

}  // namespace

EngineResult<std::string> EngineHandle::prepare_preview(std::string file_id) const {
  std::filesystem::path data_dir;
  {
    std::lock_guard lock(engine_->lock);
    if (!engine_->state.started) return engine_error("engine not started");
    if (!engine_->state.data_dir) return engine_error("missing data_dir");
    data_dir = *engine_->state.data_dir;
  }
  // The identifier becomes part of the path: nothing but a digest may.
  if (auto valid = validate_id(file_id); !valid) return engine_error("invalid file_id: " + valid.error().message());

  auto manifest = get_manifest(file_id);
  if (!manifest) return fail(std::move(manifest).error());

  const auto extension = preview_extension(manifest->mime);
  const auto name = preview_name(manifest->title, name_bytes_left(extension));
  const auto path = data_dir / "downloads" / (name + "-" + file_id + "." + std::string(extension));
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) return path.string();

  if (auto downloaded = download_to_path(file_id, path.string()); !downloaded) return fail(std::move(downloaded).error());
  return path.string();
}

}  // namespace quibex::engine
