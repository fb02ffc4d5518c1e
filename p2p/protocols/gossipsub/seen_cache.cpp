/*
 * Pairs a set for lookup with a queue in order of arrival, so expiry stops at the first id still
 * young enough.
 */
#include "p2p/protocols/gossipsub/seen_cache.hpp"

namespace quibex::p2p::gossipsub {

bool SeenCache::insert(const MessageId& id, Clock::time_point now) {
  expire(now);
  // A repeat does not renew the id's time.
  if (!ids_.insert(id).second) return false;
  order_.emplace_back(now, id);
  return true;
}

void SeenCache::expire(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().first >= ttl_) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace quibex::p2p::gossipsub
