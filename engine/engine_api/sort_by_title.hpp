#pragma once
// The order of search results.

#include "engine/records/search_entry.hpp"

#include <vector>

namespace quibex::engine {

// Stable: by the full Unicode lower-case form of each title, compared byte by byte (a prefix
// first); entries whose lower-cased titles are equal keep their order.
void sort_by_title(std::vector<SearchEntry>& entries);

}  // namespace quibex::engine
