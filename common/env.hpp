#pragma once
// Environment variables as settings: a variable whose value is not valid UTF-8 counts as unset.

#include <optional>
#include <string>
#include <string_view>

namespace quibex {

// The variable's value exactly as set, or nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quibex
