#pragma once
// The `fileId` argument: refused unless it is 64 hexadecimal characters, so that nothing else
// from the page reaches the engine as a file identifier (which becomes part of file names).

#include "apps/desktop/commands/command_arguments.hpp"
#include "common/result.hpp"

#include <string>

namespace quibex::desktop {

Result<std::string, std::string> file_id_argument(const CommandArguments& arguments);

}  // namespace quibex::desktop
