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
  // What other peers may make this node keep for them: keys that carry another peer's entry
  // (the 1,024 keys of rust-libp2p's store), how many of them one peer may hold (a quarter, so
  // that no single peer fills the store), and the addresses kept with each entry.
  std::size_t max_keys_for_others = 1024;
  std::size_t max_keys_per_other_provider = 256;
  std::size_t max_addresses_per_provider = 8;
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
  // takes no new one, nor does a key or peer over the limits kept for other peers (without an
  // error); only the local peer's keys are refused with one.
  Result<void, StoreError> add_provider(ProviderRecord record);
  // The live providers of `key` (expired ones are dropped).
  std::vector<ProviderRecord> providers(const Key& key, Clock::time_point now = Clock::now());
  // The local peer's own provider records.
  std::vector<ProviderRecord> provided() const;
  void remove_provider(const Key& key, const PeerId& provider);

  // Drops every expired record and provider entry.
  void remove_expired(Clock::time_point now = Clock::now());

  // Keys that carry an entry of another peer.
  std::size_t keys_for_others() const { return keys_for_others_; }

 private:
  using ProviderLists = std::unordered_map<Key, std::vector<ProviderRecord>>;

  bool holds_others(const std::vector<ProviderRecord>& list) const;
  // Room for one more entry of `provider`, another peer, under a key with `list`.
  bool room_for_other(const std::vector<ProviderRecord>& list, const PeerId& provider) const;
  // Removes the entries of the key's list that match, keeping the counts of other peers'
  // entries; the key goes when its list is empty. Returns the next position.
  template <class Match>
  ProviderLists::iterator erase_providers(ProviderLists::iterator it, Match match);

  PeerId local_;
  StoreConfig config_;
  std::unordered_map<Key, Record> records_;
  ProviderLists providers_;
  std::unordered_map<Key, ProviderRecord> provided_;
  std::size_t keys_for_others_ = 0;
  std::unordered_map<PeerId, std::size_t> keys_per_other_;
};

}  // namespace quibex::p2p::kad
