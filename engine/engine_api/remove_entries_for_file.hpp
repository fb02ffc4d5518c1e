#pragma once
// Keeps a file at most once in a list of search entries (keyword records and index files).

#include "engine/records/search_entry.hpp"

#include <vector>

namespace quibex::engine {

// Removes, in place, every entry with the same file_id as `entry`; the others keep their order.
void remove_entries_for_file(std::vector<SearchEntry>& entries, const SearchEntry& entry);

}  // namespace quibex::engine
