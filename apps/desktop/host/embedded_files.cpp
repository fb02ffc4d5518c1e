/*
 * Looks up the page's built-in files by exact request path and names their content type by
 * extension. Both are linear scans over small tables.
 */
#include "apps/desktop/host/embedded_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quibex::desktop::host {

std::optional<EmbeddedFile> find_embedded_file(std::string_view path) {
  const auto files = embedded_files();
  // The match is exact and case-sensitive: "/" does not find "/index.html".
  const auto found =
      std::find_if(files.begin(), files.end(), [path](const EmbeddedFile& file) { return file.path == path; });
  if (found == files.end()) return std::nullopt;
  // Copies the two views, not the file's bytes.
  return *found;
}

std::string_view embedded_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The order of the table does not matter: "app.json" does not end in ".js", nor does
    // "app.mjs".
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace quibex::desktop::host
