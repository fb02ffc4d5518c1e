/*
 * Escapes character by character, so a quote inside the path cannot end the quoted text early.
 */
#include "engine/streaming/quoted_path.hpp"

namespace quibex::engine {

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (const char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace quibex::engine
