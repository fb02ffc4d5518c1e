/*
 * Compares the value with two accepted spellings, without trimming it.
 */
#include "engine/engine_api/force_remote_chunks.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quibex::engine {

bool force_remote_chunks(const std::optional<std::string>& value) {
  if (!value) return false;
  if (*value == "1") return true;
  constexpr std::string_view kTrue = "true";
  // The sizes are compared first because std::equal would read past the end of kTrue for a longer
  // value: "TRUE" passes, "true " has five characters and fails.
  return value->size() == kTrue.size() && std::equal(value->begin(), value->end(), kTrue.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace quibex::engine
