/*
 * Reads one record field by field, whether it arrives as an object or as a list, and leaves the
 * decoding of each value to the caller's callback. The shape supplies the names and their order,
 * and the callback gets an index into them, so both forms end in the same code. The callback must
 * consume exactly one value each time, or the reader loses its place.
 */
#include "engine/records/record_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace quibex::engine {

namespace {

void read_object_form(JsonReader& reader, const RecordShape& shape,
                      const std::function<void(std::size_t)>& read_field) {
  std::vector<bool> seen(shape.fields.size(), false);
  reader.begin();
  if (!reader.accept_close()) {
    do {
      const std::size_t key_at = reader.mark();
      const std::string key = reader.read_key();
      const auto found = std::find(shape.fields.begin(), shape.fields.end(), key);
      if (found == shape.fields.end()) {
        reader.skip_value();
        // In a do-while loop `continue` goes to the condition, so the separator or closing brace
        // after the skipped value is still consumed.
        continue;
      }
      const auto index = static_cast<std::size_t>(found - shape.fields.begin());
      if (seen[index]) reader.fail_at(key_at, fmt::format("duplicate field `{}`", *found));
      seen[index] = true;
      read_field(index);
    } while (reader.next_or_close());
  }
  // Checked only after the whole object is read, as keys come in any order; the first missing
  // field in declaration order is the one reported.
  for (std::size_t index = 0; index < shape.required; ++index) {
    if (!seen[index]) reader.fail(fmt::format("missing field `{}`", shape.fields[index]));
  }
}

void read_list_form(JsonReader& reader, const RecordShape& shape,
                    const std::function<void(std::size_t)>& read_field) {
  const std::size_t count = shape.fields.size();
  auto wrong_length = [&](std::string_view length) {
    reader.fail(fmt::format("invalid length {}, expected a list of {} values", length, count));
  };
  reader.begin();
  if (reader.accept_close()) wrong_length("0");
  for (std::size_t index = 0; index < count; ++index) {
    // With four fields and the list ["a","b"], the list closes at index 2 and the fault says
    // "invalid length 2".
    if (index > 0 && !reader.next_or_close()) wrong_length(std::to_string(index));
    read_field(index);
  }
  // After the last field the list must close; a further value is refused without being read.
  if (reader.next_or_close()) wrong_length(fmt::format("above {}", count));
}

}  // namespace

void read_record(JsonReader& reader, const RecordShape& shape, const std::function<void(std::size_t)>& read_field) {
  const JsonReader::Kind met = reader.kind();
  if (met == JsonReader::Kind::Object) {
    read_object_form(reader, shape, read_field);
  } else if (met == JsonReader::Kind::List) {
    read_list_form(reader, shape, read_field);
  } else {
    reader.wrong_kind(met, shape.name);
  }
}

}  // namespace quibex::engine
