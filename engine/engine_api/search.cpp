/*
 * Runs a search for a synchronous caller: it limits the query, takes what it needs from the
 * engine, and waits while the words' records are read on the engine's run time. The entries are
 * sorted only after all words have been read.
 */
#include "engine/engine_api/engine_handle.hpp"

#include "common/log.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/code_point_count.hpp"
#include "engine/engine_api/drive.hpp"
#include "engine/engine_api/network_parts.hpp"
#include "engine/engine_api/search_keyword_records.hpp"
#include "engine/engine_api/sort_by_title.hpp"
#include "engine/engine_api/tokenize.hpp"
#include "engine/log_targets.hpp"

#include <cstddef>
#include <fmt/format.h>
#include <optional>

namespace quibex::engine {

namespace {

// Counted in code points, not bytes: a query of 500 passes, one of 501 is refused.
constexpr std::size_t kMaxQueryCharacters = 500;
constexpr std::size_t kMaxQueryWords = 20;

}  // namespace

EngineResult<std::vector<SearchEntry>> EngineHandle::search(std::string_view query) const {
  // Before anything else, so that an oversized query costs nothing, started engine or not.
  if (code_point_count(query) > kMaxQueryCharacters) {
    return engine_error(fmt::format("query too long (max {} characters)", kMaxQueryCharacters));
  }

  auto parts = copy_network_parts(*engine_);
  if (!parts) return fail(std::move(parts).error());

  auto words = tokenize(query);
  // A query without words is an empty result, not an error, though an engine without its network
  // parts has already failed above.
  if (words.empty()) return std::vector<SearchEntry>{};
  if (words.size() > kMaxQueryWords) {
    api_log::logger()->warn("[search] query has {} tokens, truncating to {}", words.size(), kMaxQueryWords);
    words.resize(kMaxQueryWords);
  }

  auto found = drive(*parts->runtime, search_keyword_records(parts->dht, std::move(words)));
  if (!found) return fail(std::move(found).error());
  sort_by_title(*found);
  return std::move(*found);
}

}  // namespace quibex::engine
