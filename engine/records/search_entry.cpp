/*
 * Converts search entries to and from JSON, singly or as lists. Writing a list and writing a
 * single entry share one member writer, and other records can embed an entry through it. Reading
 * works the same way: the list reader calls the single-entry reader for each element, and that one
 * takes entries in object or list form.
 */
#include "engine/records/search_entry.hpp"

#include "engine/records/json_writer.hpp"
#include "engine/records/record_reader.hpp"

#include <array>

namespace quibex::engine {

namespace {

// The order matters twice: it is the order of values in the list form, and its indexes are the
// case numbers in deserialize_search_entry.
constexpr std::array<std::string_view, 4> kSearchEntryFields{"file_id", "title", "mime", "size"};
// All four fields are required, so an entry without `size` is refused and does not fall back to
// the default of 0.
constexpr RecordShape kSearchEntryShape{"a search entry", kSearchEntryFields, kSearchEntryFields.size()};

}  // namespace

void write_search_entry(JsonWriter& writer, const SearchEntry& entry) {
  writer.begin_object();
  writer.key("file_id").string(entry.file_id);
  writer.key("title").string(entry.title);
  writer.key("mime").string(entry.mime);
  writer.key("size").number(entry.size);
  writer.end_object();
}

std::string serialize_search_entry(const SearchEntry& entry) {
  JsonWriter writer(JsonForm::Compact);
  write_search_entry(writer, entry);
  return writer.take();
}

std::string serialize_search_entries(std::span<const SearchEntry> entries, JsonForm form) {
  JsonWriter writer(form);
  writer.begin_list();
  for (const SearchEntry& entry : entries) write_search_entry(writer, entry);
  writer.end_list();
  return writer.take();
}

SearchEntry deserialize_search_entry(JsonReader& reader) {
  SearchEntry entry;
  read_record(reader, kSearchEntryShape, [&](std::size_t field) {
    switch (field) {
      case 0: entry.file_id = reader.read_string(); break;
      case 1: entry.title = reader.read_string(); break;
      case 2: entry.mime = reader.read_string(); break;
      // Index 3, `size`: read_record passes only indexes of the four declared fields. A fifth
      // field would need a case of its own, or it would overwrite the size.
      default: entry.size = reader.read_u64();
    }
  });
  return entry;
}

Result<std::vector<SearchEntry>, std::string> deserialize_search_entries(std::string_view bytes) {
  return read_whole<std::vector<SearchEntry>>(bytes, [](JsonReader& reader) {
    std::vector<SearchEntry> entries;
    reader.read_list("a list of search entries",
                     [&] { entries.push_back(deserialize_search_entry(reader)); });
    return entries;
  });
}

}  // namespace quibex::engine
