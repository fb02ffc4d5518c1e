#pragma once
// What a share stores under "manifest:{file_id}". A manifest longer than a record is stored
// as pieces named, kept and announced like chunks, and the record lists them.

#include "engine/engine_error.hpp"
#include "engine/records/manifest.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quibex::engine {

struct ManifestRecord {
  std::string value;
  // The pieces of the large form, in order; empty for the plain form.
  std::vector<std::string> piece_ids;
};

// The compact manifest when the node's record store takes it; otherwise the large form, whose
// pieces are kept in `chunk_folder` before it is returned. A write failure gives the system's text.
EngineResult<ManifestRecord> make_manifest_record(const Manifest& manifest,
                                                  const std::filesystem::path& chunk_folder);

}  // namespace quibex::engine
