#pragma once
// A path as the streaming server's log lines show it.

#include <filesystem>
#include <string>

namespace quibex::engine {

// In double quotes, with backslashes and quotes escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace quibex::engine
