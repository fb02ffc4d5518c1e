/*
 * Reads a record in up to two passes. The record is parsed as a manifest and then searched for a
 * list of pieces; without a list it is the result itself, and with one the joined pieces are
 * parsed in its place.
 */
#include "engine/engine_api/record_manifest.hpp"

#include "engine/atomic_file.hpp"
#include "engine/engine_api/join_manifest_pieces.hpp"
#include "engine/records/manifest_chunk_list.hpp"

#include <system_error>

namespace quibex::engine {

namespace {

Failure<EngineError> json_invalid(std::string fault) {
  return fail(EngineError("manifest json invalid", EngineError(std::move(fault))));
}

}  // namespace

boost::asio::awaitable<EngineResult<RecordManifest>> read_record_manifest(const ChunkSources& sources,
                                                                          std::string record) {
  auto manifest = deserialize_manifest(record);
  if (!manifest) co_return json_invalid(std::move(manifest).error());
  auto pieces = read_manifest_chunk_list(record);
  if (!pieces) co_return json_invalid(std::move(pieces).error());
  // The outer result says whether the list could be read; an empty inner value means that the
  // record is already the full manifest.
  if (!*pieces) co_return RecordManifest{std::move(*manifest), std::move(record)};

  auto joined = co_await join_manifest_pieces(sources, **pieces);
  if (!joined) co_return fail(std::move(joined).error());
  auto full = deserialize_manifest(*joined);
  if (!full) co_return json_invalid(std::move(full).error());
  co_return RecordManifest{std::move(*full), std::move(*joined)};
}

std::error_code keep_local_manifest_copy(const std::filesystem::path& path, std::string_view json) {
  std::error_code error;
  // When the check itself fails, exists returns false, so the write is tried and its error is the
  // one reported.
  if (std::filesystem::exists(path, error)) return {};
  return write_file_atomically(path, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

}  // namespace quibex::engine
