/*
 * Turns a manifest into the value of its network record. Compact JSON of up to kLargestRecordValue
 * bytes is used as it is; anything longer is cut into slices named by their BLAKE3 digests,
 * staged, and committed before the record listing them is built.
 */
#include "engine/engine_api/manifest_record.hpp"

#include "engine/dht/start_dht.hpp"
#include "engine/engine_api/store_file_chunks.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/records/manifest_chunk_list.hpp"
#include "engine/staged_files.hpp"

#include <algorithm>
#include <span>

namespace quibex::engine {

EngineResult<ManifestRecord> make_manifest_record(const Manifest& manifest,
                                                  const std::filesystem::path& chunk_folder) {
  ManifestRecord record;
  std::string compact = serialize_manifest(manifest, JsonForm::Compact);
  if (compact.size() <= kLargestRecordValue) {
    record.value = std::move(compact);
    return record;
  }

  // A view into compact, which must stay alive and unchanged until the last piece is staged.
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size()};
  StagedFiles pieces(chunk_folder);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kChunkSize) {
    // The last piece takes what is left: two and a half times kChunkSize gives two full pieces and
    // a half one.
    const auto piece = bytes.subspan(offset, std::min<std::size_t>(kChunkSize, bytes.size() - offset));
    std::string piece_id = hash::to_hex(hash::blake3(piece));
    if (auto staged = pieces.stage(piece_id + ".bin", piece); !staged) return fail(std::move(staged).error());
    record.piece_ids.push_back(std::move(piece_id));
  }
  if (auto kept = pieces.commit(); !kept) return fail(std::move(kept).error());
  record.value = serialize_large_manifest_record(manifest, record.piece_ids);
  return record;
}

}  // namespace quibex::engine
