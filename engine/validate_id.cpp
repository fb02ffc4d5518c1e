/*
 * Checks the length before the characters, so a text wrong in both ways is reported by its length.
 */
#include "engine/validate_id.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quibex::engine {

EngineResult<void> validate_id(std::string_view id) {
  if (id.size() != 64) return engine_error(fmt::format("invalid id length: expected 64, got {}", id.size()));
  // Plain range checks accept any char value and ignore the locale, unlike std::isxdigit.
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (!std::all_of(id.begin(), id.end(), is_hex)) return engine_error("invalid id format: must be hex characters only");
  return {};
}

}  // namespace quibex::engine
