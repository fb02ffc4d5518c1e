#pragma once
// The local peer's record store, in memory, with limits on what it takes.

#include "common/result.hpp"
#include "p2p/protocols/kad/record.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quibex::p2p::kad {

enum class StoreError { MaxRecords, ValueTooLarge, MaxProvidedKeys };

// "MaxRecords", "ValueTooLarge", "MaxProvidedKeys".
std::string debug(StoreError error);

struct StoreConfig {
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 65 * 1024;  // 66,560
  std::size_t max_providers_per_key = 20;
  // Not the 1,024 of other stores: a node provides one key per chunk it holds.
  std::size_t max_provided_keys = 1'000'000;
};

class MemoryStore {
 public:
  MemoryStore(PeerId local, StoreConfig config = {}) : local_(std::move(local)), config_(config) {}

  const StoreConfig& config() const { return config_; }

  // Replaces a record under the same key.
  Result<void, StoreError> put(Record record);
  // Nothing for a missing or expired record (an expired one is dropped).
  std::optional<Record> get(const Key& key, Clock::time_point now = Clock::now());
  void remove(const Key& key);
  std::vector<Record> records() const;

  // Replaces the entry of the same provider. A key that already has its fill of providers
  // takes no new one (without an error); only the local peer's keys are counted and refused.
  Result<void, StoreError> add_provider(ProviderRecord record);
  // The live providers of `key` (expired ones are dropped).
  std::vector<ProviderRecord> providers(const Key& key, Clock::time_point now = Clock::now());
  // The local peer's own provider records.
  std::vector<ProviderRecord> provided() const;
  void remove_provider(const Key& key, const PeerId& provider);

  // Drops every expired record and provider entry.
  void remove_expired(Clock::time_point now = Clock::now());

 private:
  PeerId local_;
  StoreConfig config_;
  std::unordered_map<Key, Record> records_;
  std::unordered_map<Key, std::vector<ProviderRecord>> providers_;
  std::unordered_map<Key, ProviderRecord> provided_;
};

}  // namespace quibex::p2p::kad
