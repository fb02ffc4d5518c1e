/*
 * Writes and reads the large form of a manifest record. The writer emits the usual manifest fields
 * with the chunk list emptied, then the piece identifiers in the order given. The reader pulls out
 * only those identifiers, stepping over the other keys.
 */
#include "engine/records/manifest_chunk_list.hpp"

#include "engine/records/json_writer.hpp"
#include "engine/records/record_reader.hpp"

#include <array>

namespace quibex::engine {

namespace {

constexpr std::array<std::string_view, 1> kChunkListFields{"manifest_chunks"};
// Zero required fields lets an object without the key pass; the result then stays empty and is not
// a fault.
constexpr RecordShape kChunkListShape{"a manifest", kChunkListFields, 0};

}  // namespace

std::string serialize_large_manifest_record(const Manifest& manifest, std::span<const std::string> piece_ids) {
  const Manifest without_chunks{manifest.file_id, manifest.title, manifest.mime, manifest.original_size,
                                manifest.chunk_size, {}};
  JsonWriter writer(JsonForm::Compact);
  writer.begin_object();
  write_manifest_fields(writer, without_chunks);
  writer.key("manifest_chunks").begin_list();
  for (const std::string& piece : piece_ids) writer.string(piece);
  writer.end_list();
  writer.end_object();
  return writer.take();
}

Result<std::optional<std::vector<std::string>>, std::string> read_manifest_chunk_list(std::string_view record) {
  using Pieces = std::optional<std::vector<std::string>>;
  return read_whole<Pieces>(record, [](JsonReader& reader) -> Pieces {
    // The list form has to be turned away here, since read_record would take its first value for
    // `manifest_chunks`.
    if (reader.kind() != JsonReader::Kind::Object) {
      reader.skip_value();
      return std::nullopt;
    }
    Pieces pieces;
    read_record(reader, kChunkListShape, [&](std::size_t) {
      // Set before reading, so an empty list under the key yields an empty vector, distinct from
      // an absent key.
      pieces.emplace();
      reader.read_list("a list of manifest piece identifiers", [&] { pieces->push_back(reader.read_string()); });
    });
    return pieces;
  });
}

}  // namespace quibex::engine
