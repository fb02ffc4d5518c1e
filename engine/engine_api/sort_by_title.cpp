#include "engine/engine_api/sort_by_title.hpp"

#include "common/unicode_lower.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>

namespace quibex::engine {

void sort_by_title(std::vector<SearchEntry>& entries) {
  // Each title is lower-cased once, not once per comparison. Ill-formed bytes become U+FFFD
  // and so sort after every letter.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(full_lower_case(entry.title));

  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares its bytes as unsigned values, so UTF-8 sorts by code point.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  std::vector<SearchEntry> sorted;
  sorted.reserve(entries.size());
  for (auto index : order) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

}  // namespace quibex::engine
