#pragma once
// Reading a record: its fields either as an object (any key order, unknown keys skipped,
// repeated keys refused, absent fields refused) or as a list of the values in declaration
// order; and the frame around a whole value that turns faults into an error text.

#include "common/result.hpp"
#include "engine/records/json_reader.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quibex::engine {

struct RecordShape {
  // What a value of another kind is told it should have been ("a manifest").
  std::string_view name;
  // Field names in declaration order.
  std::span<const std::string_view> fields;
  // Fields from this index on may be absent from the object form (never from the list form).
  std::size_t required;
};

// Reads the record at the reader's position; `read_field` reads the value of the field with
// the given index.
void read_record(JsonReader& reader, const RecordShape& shape, const std::function<void(std::size_t)>& read_field);

// Reads one complete value with `read`; only white space may follow it.
template <class T, class Read>
Result<T, std::string> read_whole(std::string_view text, Read&& read) {
  try {
    JsonReader reader(text);
    T value = read(reader);
    reader.finish();
    return value;
  } catch (const JsonFault& fault) {
    return fail(std::string(fault.what()));
  }
}

}  // namespace quibex::engine
