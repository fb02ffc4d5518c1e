#pragma once
// The application's log outputs: every target at level info, to the console and to a file in
// the log folder.

#include <filesystem>

namespace quibex::desktop::host {

void start_app_logging(const std::filesystem::path& log_folder);

}  // namespace quibex::desktop::host
