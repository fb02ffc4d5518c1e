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
  if (record.value.size() > config_.max_value_bytes) return fail(StoreError::ValueTooLarge);
  auto it = records_.find(record.key);
  if (it != records_.end()) {
    it->second = std::move(record);
    return {};
  }
  if (records_.size() >= config_.max_records) return fail(StoreError::MaxRecords);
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

Result<void, StoreError> MemoryStore::add_provider(ProviderRecord record) {
  const bool local = record.provider == local_;
  if (local && !provided_.contains(record.key) && provided_.size() >= config_.max_provided_keys) {
    return fail(StoreError::MaxProvidedKeys);
  }
  auto& list = providers_[record.key];
  auto same = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.provider == record.provider; });
  if (same != list.end()) {
    *same = record;
  } else if (list.size() < config_.max_providers_per_key) {
    list.push_back(record);
  } else {
    if (list.empty()) providers_.erase(record.key);
    return {};
  }
  if (local) provided_[record.key] = std::move(record);
  return {};
}

std::vector<ProviderRecord> MemoryStore::providers(const Key& key, Clock::time_point now) {
  auto it = providers_.find(key);
  if (it == providers_.end()) return {};
  for (const auto& p : it->second) {
    if (p.is_expired(now) && p.provider == local_) provided_.erase(key);
  }
  std::erase_if(it->second, [&](const auto& p) { return p.is_expired(now); });
  auto out = it->second;
  if (it->second.empty()) providers_.erase(it);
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
  std::erase_if(it->second, [&](const auto& p) { return p.provider == provider; });
  if (it->second.empty()) providers_.erase(it);
}

void MemoryStore::remove_expired(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& entry) { return entry.second.is_expired(now); });
  std::erase_if(provided_, [&](const auto& entry) { return entry.second.is_expired(now); });
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const auto& p) { return p.is_expired(now); });
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace quibex::p2p::kad
