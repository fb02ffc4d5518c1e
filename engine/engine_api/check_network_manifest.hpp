#pragma once
// What a manifest that came from another node must satisfy before this node uses or keeps it.

#include "engine/engine_error.hpp"
#include "engine/records/manifest.hpp"

#include <cstdint>
#include <string_view>

namespace quibex::engine {

inline constexpr std::uint64_t kManifestChunkSize = 262'144;

// "manifest rejected", with the first rule the manifest breaks as its cause: its `file_id`
// is `requested_id` in lower case, its `chunk_size` is the chunk size, it lists one chunk per
// started chunk of `original_size`, each chunk identifier is 64 hexadecimal characters and
// its `mime` can be sent as a header value.
EngineResult<void> check_network_manifest(const Manifest& manifest, std::string_view requested_id);

}  // namespace quibex::engine
