/*
 * Drives a CborReader through one record, with a table of fields whose callbacks store the values.
 * read_whole_struct() picks the map or array form from the record's major type, and either form
 * calls a field's callback with the reader standing at that field's value. The callback has to
 * consume exactly that value, since the next key or element is read from wherever it stops. The
 * value readers at the end are meant to be called from such callbacks, and they hold the guard
 * from skip_tags() while they read.
 */
#include "engine/cbor/struct_reader.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quibex::engine::cbor {
namespace {

// Call this while the offending item is still unread, since the description comes from peek().
[[noreturn]] void invalid_type(CborReader& reader, std::string_view expected) {
  reader.fail(fmt::format("invalid type: {}, expected {}", describe(reader.peek()), expected));
}

// The field a key names, or none for a key that names no field.
const FieldReader* read_key(CborReader& reader, std::span<const FieldReader> fields) {
  const auto tags = reader.skip_tags();
  const auto by_name = [&](std::string_view name) -> const FieldReader* {
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldReader& f) { return f.name == name; });
    return it == fields.end() ? nullptr : &*it;
  };
  switch (reader.peek().major) {
    case Major::Text: return by_name(reader.read_text());
    case Major::Bytes: {
      const auto raw = reader.read_bytes();
      return by_name(as_chars(raw));
    }
    case Major::Unsigned: {
      const std::uint64_t position = reader.read_unsigned();
      // The range check is made on the full 64-bit value before it is used as an index; a position
      // past the last field counts as an unknown key.
      return position < fields.size() ? &fields[position] : nullptr;
    }
    default: invalid_type(reader, "field identifier");
  }
}

void read_map_form(CborReader& reader, std::span<const FieldReader> fields) {
  // Indexed by field rather than by key, so two spellings of one field collide: in a table of
  // found, data, error, the keys "data" and 1 both mark index 1, and the second is a duplicate.
  std::vector<bool> seen(fields.size(), false);
  auto pairs = reader.open_map();
  while (pairs.next()) {
    const FieldReader* field = read_key(reader, fields);
    if (!field) {
      // The value has to be consumed even though nobody wants it, or the next round would take it
      // for a key.
      reader.skip();
      continue;
    }
    const auto index = static_cast<std::size_t>(field - fields.data());
    if (seen[index]) reader.fail(fmt::format("duplicate field `{}`", field->name));
    seen[index] = true;
    field->read(reader);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) reader.fail(fmt::format("missing field `{}`", fields[i].name));
  }
}

void read_array_form(CborReader& reader, std::string_view record, std::span<const FieldReader> fields) {
  auto elements = reader.open_array();
  // The optional flag plays no part here: an array of two elements for three fields fails at i = 2
  // with "invalid length 2", even if the third field is optional.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!elements.next()) {
      reader.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", i, record, fields.size(),
                              fields.size() == 1 ? "" : "s"));
    }
    fields[i].read(reader);
  }
  // This extra next() is also what consumes the end of an indefinite array; without it the end
  // marker would be left over as trailing data.
  if (elements.next()) reader.fail(fmt::format("trailing data: struct {} has {} elements", record, fields.size()));
}

}  // namespace

void read_whole_struct(CborReader& reader, std::string_view record, std::span<const FieldReader> fields) {
  {
    const auto tags = reader.skip_tags();
    switch (reader.peek().major) {
      case Major::Map: read_map_form(reader, fields); break;
      case Major::Array: read_array_form(reader, record, fields); break;
      default: invalid_type(reader, fmt::format("struct {}", record));
    }
  }
  if (!reader.at_end()) reader.fail("trailing data");
}

std::string read_string_field(CborReader& reader) {
  const auto tags = reader.skip_tags();
  switch (reader.peek().major) {
    case Major::Text: return reader.read_text();
    case Major::Bytes: {
      const auto raw = reader.read_bytes();
      // read_text() checks its own UTF-8, but a byte string may hold anything, so it is checked
      // here before it passes as text.
      if (!is_valid_utf8(as_chars(raw))) reader.fail("invalid UTF-8 in byte string");
      return std::string(raw.begin(), raw.end());
    }
    default: invalid_type(reader, "a string");
  }
}

std::optional<std::string> read_optional_string_field(CborReader& reader) {
  // Tags go first, because a tagged null would otherwise show up as a Tag and not be seen as null.
  // read_string_field() then finds no tags left to skip.
  const auto tags = reader.skip_tags();
  if (reader.peek().is_null()) {
    reader.read_null();
    return std::nullopt;
  }
  return read_string_field(reader);
}

bool read_bool_field(CborReader& reader) {
  const auto tags = reader.skip_tags();
  return reader.read_bool();
}

std::vector<std::uint8_t> read_byte_array_field(CborReader& reader) {
  const auto tags = reader.skip_tags();
  switch (reader.peek().major) {
    case Major::Bytes: return reader.read_bytes();
    case Major::Text: {
      const std::string text = reader.read_text();
      return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    case Major::Array: {
      std::vector<std::uint8_t> out;
      auto elements = reader.open_array();
      while (elements.next()) {
        const auto element_tags = reader.skip_tags();
        const Head head = reader.peek();
        if (head.major != Major::Unsigned) invalid_type(reader, "u8");
        // Tested before the cast below, which would turn 256 into 0.
        if (head.argument > 0xFF) reader.fail(fmt::format("invalid value: integer `{}`, expected u8", head.argument));
        out.push_back(static_cast<std::uint8_t>(reader.read_unsigned()));
      }
      return out;
    }
    default: invalid_type(reader, "byte array");
  }
}

}  // namespace quibex::engine::cbor
