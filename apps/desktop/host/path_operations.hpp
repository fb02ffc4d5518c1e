#pragma once
// The page's path helpers: the data-folder lookup and joining path pieces.

#include "apps/desktop/commands/command_host.hpp"
#include "apps/desktop/host/app_folders.hpp"

#include <nlohmann/json.hpp>

namespace quibex::desktop::host {

// {"directory": "AppData"}: the application's per-user data folder.
CommandReply resolve_directory(const AppFolders& folders, const nlohmann::json& arguments);

// {"paths": ["a", "b"]}: one path.
CommandReply join_paths(const nlohmann::json& arguments);

}  // namespace quibex::desktop::host
