/*
 * Keeps value records and provider entries in hash maps and enforces the configured limits as they
 * are added. Provider entries of all peers lie in `providers_`, while `provided_` holds a second
 * copy of the local peer's own, so both must change together. `keys_for_others_` and
 * `keys_per_other_` count what is held for other peers; entries leave through `erase_providers`,
 * which keeps those counts right. Expired items go when their key is read or when `remove_expired`
 * runs.
 */
#include "p2p/protocols/kad/memory_store.hpp"

#include <algorithm>

namespace quibex::p2p::kad {

std::string debug(StoreError error) {
  switch (error) {
    case StoreError::MaxRecords:
      return "MaxRecords";
    case StoreError::ValueTooLarge:
      return "ValueTooLarge";
    case StoreError::MaxProvidedKeys:
      return "MaxProvidedKeys";
  }
  return "StoreError";
}

Result<void, StoreError> MemoryStore::put(Record record) {
  // A value of exactly `max_value_bytes` still fits.
  if (record.value.size() > config_.max_value_bytes) return fail(StoreError::ValueTooLarge);
  auto it = records_.find(record.key);
  // Replacing adds no key, so it works even when the store is full.
  if (it != records_.end()) {
    it->second = std::move(record);
    return {};
  }
  if (records_.size() >= config_.max_records) return fail(StoreError::MaxRecords);
  // The key is copied out because the record that contains it is moved into the map.
  Key key = record.key;
  records_.emplace(std::move(key), std::move(record));
  return {};
}

std::optional<Record> MemoryStore::get(const Key& key, Clock::time_point now) {
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  if (it->second.is_expired(now)) {
    records_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void MemoryStore::remove(const Key& key) { records_.erase(key); }

std::vector<Record> MemoryStore::records() const {
  std::vector<Record> out;
  out.reserve(records_.size());
  for (const auto& [key, record] : records_) out.push_back(record);
  return out;
}

bool MemoryStore::holds_others(const std::vector<ProviderRecord>& list) const {
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.provider != local_; });
}

bool MemoryStore::room_for_other(const std::vector<ProviderRecord>& list, const PeerId& provider) const {
  if (auto it = keys_per_other_.find(provider);
      it != keys_per_other_.end() && it->second >= config_.max_keys_per_other_provider) {
    return false;
  }
  // The total limit counts keys, not entries. At 1,024 such keys, a key that already carries
  // another peer's entry can still take one more, but a key without one cannot.
  return holds_others(list) || keys_for_others_ < config_.max_keys_for_others;
}

template <class Match>
MemoryStore::ProviderLists::iterator MemoryStore::erase_providers(ProviderLists::iterator it, Match match) {
  auto& list = it->second;
  // Noted before anything is erased, to tell afterwards whether the key lost its last entry of
  // another peer. For a list of the local peer and peer A, removing A drops A's count by one and
  // `keys_for_others_` by one; removing the local entry changes neither.
  const bool held_others = holds_others(list);
  for (auto p = list.begin(); p != list.end();) {
    if (!match(*p)) {
      ++p;
      continue;
    }
    if (p->provider != local_) {
      auto count = keys_per_other_.find(p->provider);
      if (--count->second == 0) keys_per_other_.erase(count);
    }
    p = list.erase(p);
  }
  if (held_others && !holds_others(list)) --keys_for_others_;
  return list.empty() ? providers_.erase(it) : std::next(it);
}

Result<void, StoreError> MemoryStore::add_provider(ProviderRecord record) {
  const bool local = record.provider == local_;
  if (local && !provided_.contains(record.key) && provided_.size() >= config_.max_provided_keys) {
    return fail(StoreError::MaxProvidedKeys);
  }
  if (!local && record.addresses.size() > config_.max_addresses_per_provider) {
    record.addresses.resize(config_.max_addresses_per_provider);
  }
  // This may create an empty list, which the refusal branch below has to erase again, as no key is
  // left with an empty list.
  auto it = providers_.try_emplace(record.key).first;
  auto& list = it->second;
  auto same = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.provider == record.provider; });
  if (same != list.end()) {
    *same = record;
  } else if (list.size() < config_.max_providers_per_key && (local || room_for_other(list, record.provider))) {
    if (!local) {
      // Must run before the `push_back`: the key is counted only when this is its first entry of
      // another peer.
      if (!holds_others(list)) ++keys_for_others_;
      ++keys_per_other_[record.provider];
    }
    list.push_back(record);
  } else {
    if (list.empty()) providers_.erase(it);
    return {};
  }
  // Last, because it moves from `record`, which the list took as a copy. A local entry that found
  // no room has returned before this.
  if (local) provided_[record.key] = std::move(record);
  return {};
}

std::vector<ProviderRecord> MemoryStore::providers(const Key& key, Clock::time_point now) {
  auto it = providers_.find(key);
  if (it == providers_.end()) return {};
  for (const auto& p : it->second) {
    // `erase_providers` does not touch `provided_`, so an expired local entry has to be dropped
    // from it here.
    if (p.is_expired(now) && p.provider == local_) provided_.erase(key);
  }
  // Copied before the erase, which may remove the whole list and leave `it` invalid.
  auto out = it->second;
  std::erase_if(out, [&](const auto& p) { return p.is_expired(now); });
  erase_providers(it, [&](const auto& p) { return p.is_expired(now); });
  return out;
}

std::vector<ProviderRecord> MemoryStore::provided() const {
  std::vector<ProviderRecord> out;
  out.reserve(provided_.size());
  for (const auto& [key, record] : provided_) out.push_back(record);
  return out;
}

void MemoryStore::remove_provider(const Key& key, const PeerId& provider) {
  if (provider == local_) provided_.erase(key);
  auto it = providers_.find(key);
  if (it == providers_.end()) return;
  erase_providers(it, [&](const auto& p) { return p.provider == provider; });
}

void MemoryStore::remove_expired(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& entry) { return entry.second.is_expired(now); });
  std::erase_if(provided_, [&](const auto& entry) { return entry.second.is_expired(now); });
  for (auto it = providers_.begin(); it != providers_.end();) {
    // The returned iterator is the only one to go on with, since the current key may just have
    // been erased.
    it = erase_providers(it, [&](const auto& p) { return p.is_expired(now); });
  }
}

}  // namespace quibex::p2p::kad
