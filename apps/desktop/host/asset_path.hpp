#pragma once
// Which local file an asset address names, and whether the page may read it: only regular
// files inside the storage folder's "downloads", after every link is resolved.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quibex::desktop::host {

enum class AssetRefusal {
  Malformed,  // not an absolute path, percent-encoded as one component
  Forbidden,  // a ".." component, or outside "downloads" once resolved
  NotFound,
};

// `target`: the request target, "/" then the file's absolute path percent-encoded (a query is
// ignored). `downloads`: the storage folder's "downloads".
Result<std::filesystem::path, AssetRefusal> resolve_asset_path(std::string_view target,
                                                               const std::filesystem::path& downloads);

// The Content-Type of a local file, by its extension.
std::string_view asset_content_type(const std::filesystem::path& file);

}  // namespace quibex::desktop::host
