/*
 * Compares a manifest with the identifier asked for and with its own figures, one rule after
 * another. The first broken rule ends the check and travels through rejected as the cause inside a
 * common outer error.
 */
#include "engine/engine_api/check_network_manifest.hpp"

#include "engine/lower_case_id.hpp"
#include "engine/validate_id.hpp"
#include "engine/valid_header_value.hpp"

#include <string>

namespace quibex::engine {

namespace {

Failure<EngineError> rejected(std::string rule) {
  return fail(EngineError("manifest rejected", EngineError(std::move(rule))));
}

}  // namespace

EngineResult<void> check_network_manifest(const Manifest& manifest, std::string_view requested_id) {
  if (manifest.file_id != lower_case_id(requested_id)) return rejected("file_id does not match the requested identifier");
  if (manifest.chunk_size != kManifestChunkSize) return rejected("chunk_size is not 262144");
  // Written without the sum that could overflow near the top of the range.
  const std::uint64_t expected_chunks =
      manifest.original_size / kManifestChunkSize + (manifest.original_size % kManifestChunkSize != 0 ? 1 : 0);
  // For example, 600,000 bytes fill 2 chunks and leave 75,712, so 3 are expected; a size of 0
  // expects an empty list.
  if (manifest.chunks.size() != expected_chunks) return rejected("chunk count does not match original_size");
  for (const auto& chunk : manifest.chunks) {
    if (!validate_id(chunk)) return rejected("invalid chunk id");
  }
  if (!is_valid_header_value(manifest.mime)) return rejected("mime is not a valid header value");
  return {};
}

}  // namespace quibex::engine
