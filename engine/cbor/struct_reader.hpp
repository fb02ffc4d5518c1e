#pragma once
// Reads a record of named fields from CBOR, leniently: a map keyed by field name (text or
// byte string) or by field position, or an array of the fields in order. Tags in front of
// any value are stepped over; keys that name no field have their value skipped; a field
// given twice, a required field missing, too few or too many array elements, or any other
// value at the top is a fault (CborError).

#include "engine/cbor/cbor_reader.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::engine::cbor {

struct FieldReader {
  std::string_view name;
  bool optional = false;  // may be missing from the map form
  std::function<void(CborReader&)> read;
};

// Reads one record spanning the whole input; `record` names it in fault descriptions.
void read_whole_struct(CborReader& reader, std::string_view record, std::span<const FieldReader> fields);

// Value readers for fields. Text: a text string, or a byte string holding UTF-8.
std::string read_string_field(CborReader& reader);
// The same, with null read as absent.
std::optional<std::string> read_optional_string_field(CborReader& reader);
bool read_bool_field(CborReader& reader);
// A byte string, a text string (its UTF-8 bytes) or an array of integers 0 to 255.
std::vector<std::uint8_t> read_byte_array_field(CborReader& reader);

}  // namespace quibex::engine::cbor
