#pragma once
// One file as a search hit: the element of keyword records, local index files, search
// results and file announcements.

#include "common/result.hpp"
#include "engine/records/json_form.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::engine {

class JsonReader;
class JsonWriter;

struct SearchEntry {
  std::string file_id;
  std::string title;
  std::string mime;
  // The file's length in bytes.
  std::uint64_t size = 0;

  bool operator==(const SearchEntry&) const = default;
};

// The compact form of one entry.
std::string serialize_search_entry(const SearchEntry& entry);
// One entry as the next value of a writer (inside a list or as a member's value).
void write_search_entry(JsonWriter& writer, const SearchEntry& entry);
// The list keeps the order and length it is given.
std::string serialize_search_entries(std::span<const SearchEntry> entries, JsonForm form);

// Reads one entry at the reader's position; faults are thrown as JsonFault.
SearchEntry deserialize_search_entry(JsonReader& reader);
// All entries or an error: one bad element fails the whole list.
Result<std::vector<SearchEntry>, std::string> deserialize_search_entries(std::string_view bytes);

}  // namespace quibex::engine
