#pragma once
// The one way the engine reads its environment variables, so that a caller (a test) can hand
// it a table instead of the process's environment.

#include <functional>
#include <optional>
#include <string>

namespace quibex::engine {

// The value of a variable, or nullopt when it is unset or not valid UTF-8.
using Environment = std::function<std::optional<std::string>(const char* name)>;

Environment process_environment();

}  // namespace quibex::engine
