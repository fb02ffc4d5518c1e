/*
 * Maps a manifest to a JSON object and back. Writing goes through write_manifest_fields(), which
 * serialize_manifest() wraps in an object of its own; reading picks a member for each field number
 * and pulls its value from the reader.
 */
#include "engine/records/manifest.hpp"

#include "engine/records/json_writer.hpp"
#include "engine/records/record_reader.hpp"

#include <array>

namespace quibex::engine {

namespace {

// The order matters: a name's position is the field number that the switch in
// deserialize_manifest() uses, so 0 is file_id and 3 is original_size. Move a name and its case
// together.
constexpr std::array<std::string_view, 6> kManifestFields{"file_id",       "title",      "mime",
                                                          "original_size", "chunk_size", "chunks"};
constexpr RecordShape kManifestShape{"a manifest", kManifestFields, kManifestFields.size()};

}  // namespace

std::string serialize_manifest(const Manifest& manifest, JsonForm form) {
  JsonWriter writer(form);
  writer.begin_object();
  write_manifest_fields(writer, manifest);
  writer.end_object();
  return writer.take();
}

void write_manifest_fields(JsonWriter& writer, const Manifest& manifest) {
  writer.key("file_id").string(manifest.file_id);
  writer.key("title").string(manifest.title);
  writer.key("mime").string(manifest.mime);
  writer.key("original_size").number(manifest.original_size);
  writer.key("chunk_size").number(manifest.chunk_size);
  writer.key("chunks").begin_list();
  // With no chunks the key still gets its list, written as `[]`.
  for (const std::string& chunk : manifest.chunks) writer.string(chunk);
  writer.end_list();
}

Result<Manifest, std::string> deserialize_manifest(std::string_view bytes) {
  return read_whole<Manifest>(bytes, [](JsonReader& reader) {
    Manifest manifest;
    read_record(reader, kManifestShape, [&](std::size_t field) {
      switch (field) {
        case 0: manifest.file_id = reader.read_string(); break;
        case 1: manifest.title = reader.read_string(); break;
        case 2: manifest.mime = reader.read_string(); break;
        case 3: manifest.original_size = reader.read_u64(); break;
        case 4: manifest.chunk_size = reader.read_u64(); break;
        default:
          // Field 5, chunks, lands here. Identifiers are appended in the order read; a null or a
          // number among them faults in read_string().
          reader.read_list("a list of chunk identifiers",
                           [&] { manifest.chunks.push_back(reader.read_string()); });
      }
    });
    return manifest;
  });
}

}  // namespace quibex::engine
