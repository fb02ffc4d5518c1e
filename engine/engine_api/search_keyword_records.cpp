/*
 * Looks up the words one after another under "kw:" keys and merges their lists, with a set of file
 * identifiers shared by all lookups. The result is a union: a file needs to be listed under just
 * one of the words.
 */
#include "engine/engine_api/search_keyword_records.hpp"

#include "common/log.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/log_targets.hpp"

#include <optional>
#include <string_view>
#include <unordered_set>

namespace quibex::engine {

boost::asio::awaitable<EngineResult<std::vector<SearchEntry>>> search_keyword_records(DhtClient client,
                                                                                      std::vector<std::string> words) {
  std::vector<SearchEntry> found;
  std::unordered_set<std::string> seen;
  for (const auto& word : words) {
    const std::string key = "kw:" + word;
    auto record = co_await client.get_record(Bytes(key.begin(), key.end()));
    if (!record) co_return fail(std::move(record).error());
    if (!*record) continue;

    const auto& bytes = **record;
    auto entries = deserialize_search_entries(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!entries) {
      // The fault can quote the record, which anyone on the network may have written.
      api_log::logger()->warn("[engine] invalid JSON in search result for '{}': {}", log::escape(word), log::escape(entries.error()));
      continue;
    }
    for (auto& entry : *entries) {
      // The set keeps its own copy of the identifier, so the entry can be moved afterwards. Lists
      // X, Y and then Y, Z give X, Y, Z, with Y as the first list had it.
      if (seen.insert(entry.file_id).second) found.push_back(std::move(entry));
    }
  }
  co_return found;
}

}  // namespace quibex::engine
