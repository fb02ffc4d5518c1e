#pragma once
// The record of one shared file: its identifier, title, MIME type, length and chunk list.

#include "common/result.hpp"
#include "engine/records/json_form.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::engine {

struct Manifest {
  std::string file_id;
  std::string title;
  std::string mime;
  std::uint64_t original_size = 0;
  std::uint64_t chunk_size = 0;
  // Chunk identifiers in file order; empty for an empty file.
  std::vector<std::string> chunks;

  bool operator==(const Manifest&) const = default;
};

class JsonWriter;

std::string serialize_manifest(const Manifest& manifest, JsonForm form);
// The manifest's keys and values, into an object that `writer` has open.
void write_manifest_fields(JsonWriter& writer, const Manifest& manifest);

// Checks the JSON shape and the kind of every value, not the values themselves.
Result<Manifest, std::string> deserialize_manifest(std::string_view bytes);

}  // namespace quibex::engine
