#pragma once
// Where "config.json" lives: in the application's configuration folder, which is created
// when it is missing. The file itself is neither created nor opened.

#include "apps/desktop/commands/command_host.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <string>

namespace quibex::desktop {

Result<std::filesystem::path, std::string> config_path(CommandHost& host);

}  // namespace quibex::desktop
