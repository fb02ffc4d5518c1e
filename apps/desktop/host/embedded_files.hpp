#pragma once
// The page's files, built into the program from the front end's build output.

#include <optional>
#include <span>
#include <string_view>

namespace quibex::desktop::host {

struct EmbeddedFile {
  // The absolute request path, "/index.html".
  std::string_view path;
  std::string_view bytes;
};

std::span<const EmbeddedFile> embedded_files();

// The file served at `path`, if the page has one there.
std::optional<EmbeddedFile> find_embedded_file(std::string_view path);

// The Content-Type of a page file, by its extension.
std::string_view embedded_content_type(std::string_view path);

}  // namespace quibex::desktop::host
