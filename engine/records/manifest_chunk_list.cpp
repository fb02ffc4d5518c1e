#include "engine/records/manifest_chunk_list.hpp"

#include "engine/records/record_reader.hpp"

#include <array>

namespace quibex::engine {

namespace {

constexpr std::array<std::string_view, 1> kChunkListFields{"manifest_chunks"};
constexpr RecordShape kChunkListShape{"a manifest", kChunkListFields, 0};

}  // namespace

Result<std::optional<std::vector<std::string>>, std::string> read_manifest_chunk_list(std::string_view record) {
  using Pieces = std::optional<std::vector<std::string>>;
  return read_whole<Pieces>(record, [](JsonReader& reader) -> Pieces {
    if (reader.kind() != JsonReader::Kind::Object) {
      reader.skip_value();
      return std::nullopt;
    }
    Pieces pieces;
    read_record(reader, kChunkListShape, [&](std::size_t) {
      pieces.emplace();
      reader.read_list("a list of manifest piece identifiers", [&] { pieces->push_back(reader.read_string()); });
    });
    return pieces;
  });
}

}  // namespace quibex::engine
