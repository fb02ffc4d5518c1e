#pragma once
// The check for identifiers taken from outside (a file identifier in an address, a chunk
// identifier from a manifest): exactly 64 bytes, every one an ASCII hexadecimal digit of either
// case. Such an identifier holds no separator and no dot, so it may become part of a file name.

#include "engine/engine_error.hpp"

#include <string_view>

namespace quibex::engine {

EngineResult<void> validate_id(std::string_view id);

}  // namespace quibex::engine
