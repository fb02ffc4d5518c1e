#pragma once
// A chunk in this node's store, as every reader of the store takes it: used only when its
// digest is its identifier, so that a damaged or planted copy is fetched again.

#include "engine/engine_error.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quibex::engine {

struct StoredChunk {
  // The matching copy; nothing when there is none.
  std::optional<std::vector<std::uint8_t>> bytes;
  // A copy was there but did not match; it has been removed.
  bool mismatched = false;
  // A copy is there but cannot be read (the system's error); `bytes` is empty then.
  std::error_code error;
};

// `chunk_id` is 64 lower-case hexadecimal digits.
StoredChunk read_stored_chunk(const std::filesystem::path& path, std::string_view chunk_id);

// The digest of `bytes` as a chunk identifier.
std::string chunk_digest(std::span<const std::uint8_t> bytes);

// Puts a verified chunk into the store at `folder` durably and under its name at once: staged
// and committed alone, since a reader may want it next. The system's text when it cannot.
EngineResult<void> store_chunk_now(const std::filesystem::path& folder, const std::string& chunk_id,
                                   std::span<const std::uint8_t> bytes);

}  // namespace quibex::engine
