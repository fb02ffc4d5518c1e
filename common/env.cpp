/*
 * Looks a variable up with getenv and copies its value into a string the caller owns.
 */
#include "common/env.hpp"

#include "common/utf8.hpp"

#include <cstdlib>

namespace quibex {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace quibex
