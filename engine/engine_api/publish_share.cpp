#include "engine/engine_api/publish_share.hpp"

#include "common/async/time.hpp"
#include "common/log.hpp"
#include "engine/dht/gossip_topics.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/remove_entries_for_file.hpp"
#include "engine/engine_api/tokenize.hpp"
#include "engine/log_targets.hpp"
#include "engine/records/network_event.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace quibex::engine {
namespace {

constexpr int kStoreAttempts = 3;
constexpr std::size_t kKeywordRecordEntries = 50;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// How the node words a store that found no peer to hold the record.
bool found_no_peers(const EngineError& error) {
  const std::string& text = error.message();
  return text.find("success: []") != std::string::npos || text.find("QuorumFailed") != std::string::npos;
}

boost::asio::awaitable<EngineResult<void>> store_manifest_record(const DhtClient& dht, const LocalShare& share) {
  const Bytes key = bytes_of("manifest:" + share.file_id);
  const Bytes value = bytes_of(share.record.value);
  std::optional<EngineError> last_error;
  for (int attempt = 1; attempt <= kStoreAttempts; ++attempt) {
    auto stored = co_await dht.put_record(key, value);
    if (stored) {
      api_log::logger()->info("manifest published to DHT (attempt {})", attempt);
      co_return EngineResult<void>{};
    }
    api_log::logger()->warn("DHT put(manifest) failed (attempt {}): {}", attempt, stored.error());
    last_error = std::move(stored).error();
    co_await async::sleep_for(dht.timings().real(dht.timings().manifest_store_pause));
  }
  if (found_no_peers(*last_error)) {
    api_log::logger()->warn("manifest NOT published to DHT (no peers) - file stored locally only: {}", share.file_id);
    co_return EngineResult<void>{};
  }
  co_return engine_error(fmt::format("failed to publish manifest to DHT after 3 attempts: {}", *last_error));
}

boost::asio::awaitable<void> announce_provider(const DhtClient& dht, const std::string& chunk_id) {
  // A provider record that did not land leaves the chunk reachable through gossip, so the
  // share goes on; warned, as a lost announcement makes the file harder to find.
  if (auto announced = co_await dht.announce(chunk_id); !announced) {
    api_log::logger()->warn("[engine] provider announce for {} failed: {}", chunk_id, announced.error());
  }
}

// The entries of a word's record as it stands in the network; any failure reads as none.
boost::asio::awaitable<std::vector<SearchEntry>> read_keyword_record(const DhtClient& dht, const std::string& word,
                                                                     const Bytes& key) {
  auto record = co_await dht.get_record(key);
  if (!record) {
    api_log::logger()->warn("DHT get(kw:{}) failed (ignored): {}", word, record.error());
    co_return std::vector<SearchEntry>{};
  }
  if (!*record) co_return std::vector<SearchEntry>{};
  const std::string_view text{reinterpret_cast<const char*>((*record)->data()), (*record)->size()};
  auto entries = deserialize_search_entries(text);
  if (!entries) {
    api_log::logger()->warn("[engine] invalid JSON in kw index '{}': {}", word, entries.error());
    co_return std::vector<SearchEntry>{};
  }
  co_return std::move(*entries);
}

// A plain read, merge and store: a record another node stored in between is replaced.
boost::asio::awaitable<void> publish_keyword(const DhtClient& dht, const std::string& word, const SearchEntry& entry) {
  const Bytes key = bytes_of("kw:" + word);
  auto entries = co_await read_keyword_record(dht, word, key);
  remove_entries_for_file(entries, entry);
  entries.insert(entries.begin(), entry);
  if (entries.size() > kKeywordRecordEntries) entries.resize(kKeywordRecordEntries);
  const Bytes value = bytes_of(serialize_search_entries(entries, JsonForm::Compact));

  for (int attempt = 1; attempt <= kStoreAttempts; ++attempt) {
    auto stored = co_await dht.put_record(key, value);
    if (stored) {
      api_log::logger()->debug("kw index '{}' published (attempt {})", word, attempt);
      co_return;
    }
    api_log::logger()->warn("DHT put(kw index '{}') failed (attempt {}): {}", word, attempt, stored.error());
    co_await async::sleep_for(dht.timings().real(dht.timings().keyword_store_pause));
  }
}

}  // namespace

boost::asio::awaitable<EngineResult<void>> publish_share(DhtClient dht, LocalShare share) {
  // Whether any peer heard the announcement changes nothing for the share.
  const std::string announcement = serialize_network_event(NetworkEvent{NetworkEvent::FileShared{share.entry}});
  (void)co_await dht.publish(std::string(kFilesTopic), bytes_of(announcement));

  if (auto stored = co_await store_manifest_record(dht, share); !stored) co_return stored;

  api_log::logger()->info("[engine] announcing provider for {} chunks", share.manifest.chunks.size());
  // The pieces first: without them the manifest record leads nowhere.
  for (const auto& piece_id : share.record.piece_ids) co_await announce_provider(dht, piece_id);
  for (const auto& chunk_id : share.manifest.chunks) co_await announce_provider(dht, chunk_id);

  for (const auto& word : tokenize(share.entry.title)) co_await publish_keyword(dht, word, share.entry);
  co_return EngineResult<void>{};
}

}  // namespace quibex::engine
