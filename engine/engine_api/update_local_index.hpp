#pragma once
// The local keyword index: one file per title word, "kw_" + word + ".json" in the index
// folder, listing the newest entries (at most 50, one per file) whose title holds the word.

#include "engine/engine_error.hpp"
#include "engine/records/search_entry.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>

namespace quibex::engine {

// Records `entry` at the front of the file of every word of its title, creating the folder
// when needed. A file that holds no valid list is logged and started afresh. The first
// folder, read or write failure ends the update: files of earlier words stay updated, later
// ones are not touched. Words too long for a file name are skipped.
//
// Reads, merges and rewrites whole files without file locks: callers must never let two
// updates of one folder overlap (they hold the engine lock for the whole call).
// Only the first `word_limit` words (in byte order) are indexed.
EngineResult<void> update_local_index(const std::filesystem::path& index_folder, const SearchEntry& entry,
                                      std::size_t word_limit = std::numeric_limits<std::size_t>::max());

}  // namespace quibex::engine
