#include "engine/engine_api/remove_entries_for_file.hpp"

namespace quibex::engine {

void remove_entries_for_file(std::vector<SearchEntry>& entries, const SearchEntry& entry) {
  // `entry` may itself be an element of `entries`: compare against a copy of its identifier.
  const std::string file_id = entry.file_id;
  std::erase_if(entries, [&](const SearchEntry& listed) { return listed.file_id == file_id; });
}

}  // namespace quibex::engine
