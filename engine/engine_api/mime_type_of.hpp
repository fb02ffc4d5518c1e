#pragma once
// The MIME type a shared file is announced with, chosen from its name's extension alone.

#include <filesystem>
#include <string>

namespace quibex::engine {

// "application/octet-stream" for an extension the table does not know, and for a name
// without one (no dot, or only a leading dot as in ".hidden").
std::string mime_type_of(const std::filesystem::path& path);

}  // namespace quibex::engine
