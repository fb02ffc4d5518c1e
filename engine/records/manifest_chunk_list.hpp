#pragma once
// The large form of a "manifest:" record: a manifest too long for one record is stored as
// pieces named like chunks, and the record carries the manifest with an empty chunk list and
// the piece identifiers, in order, under the extra key `manifest_chunks`.

#include "common/result.hpp"
#include "engine/records/manifest.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::engine {

// The piece identifiers of a record in the large form; nothing for the plain form (an object
// without the key, or the list form). Checks the JSON shape of the key's value only.
// The compact large form: `manifest` with its chunk list left out, then `piece_ids`.
std::string serialize_large_manifest_record(const Manifest& manifest, std::span<const std::string> piece_ids);

Result<std::optional<std::vector<std::string>>, std::string> read_manifest_chunk_list(std::string_view record);

}  // namespace quibex::engine
