/*
 * Answers the page's two path calls; results are dumped as JSON because a success body is parsed
 * as JSON on the page's side.
 */
#include "apps/desktop/host/path_operations.hpp"

#include <filesystem>

namespace quibex::desktop::host {

CommandReply resolve_directory(const AppFolders& folders, const nlohmann::json& arguments) {
  const auto directory = arguments.find("directory");
  if (directory == arguments.end() || !directory->is_string()) {
    return CommandReply::failure("missing base directory");
  }
  if (*directory != "AppData") return CommandReply::failure("unknown base directory: " + directory->dump());
  return CommandReply::value(nlohmann::json(folders.data.string()).dump());
}

CommandReply join_paths(const nlohmann::json& arguments) {
  const auto paths = arguments.find("paths");
  if (paths == arguments.end() || !paths->is_array()) return CommandReply::failure("missing paths");
  std::filesystem::path joined;
  for (const auto& piece : *paths) {
    if (!piece.is_string()) return CommandReply::failure("a path piece is not a text");
    // An absolute piece replaces everything before it: "/d" and "/x" give "/x". The normalising
    // below works on the text alone, so "/d/a/../b" becomes "/d/b" without a look at the disk or
    // at links.
    joined /= piece.get<std::string>();
  }
  return CommandReply::value(nlohmann::json(joined.lexically_normal().string()).dump());
}

}  // namespace quibex::desktop::host
