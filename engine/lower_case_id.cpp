/*
 * Copies an identifier and lowers only A to Z by arithmetic, so the result does not depend on the
 * locale.
 */
#include "engine/lower_case_id.hpp"

#include <algorithm>

namespace quibex::engine {

std::string lower_case_id(std::string_view id) {
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

}  // namespace quibex::engine
