#pragma once
// What the DHT holds: value records under a key, and provider records naming a peer that
// has the item a key names.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/kad_key.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quibex::p2p::kad {

using Clock = std::chrono::steady_clock;

struct Record {
  Key key;
  std::vector<std::uint8_t> value;
  std::optional<PeerId> publisher;  // set on what this node publishes itself
  std::optional<Clock::time_point> expires;

  bool is_expired(Clock::time_point now) const { return expires && *expires <= now; }
  bool operator==(const Record&) const = default;
};

struct ProviderRecord {
  Key key;
  PeerId provider;
  std::optional<Clock::time_point> expires;
  std::vector<Multiaddr> addresses;

  bool is_expired(Clock::time_point now) const { return expires && *expires <= now; }
  bool operator==(const ProviderRecord&) const = default;
};

// A record and the peer it came from (none: the local store).
struct PeerRecord {
  std::optional<PeerId> peer;
  Record record;
};

// Record { key: Key(b"k"), value: [1, 2], publisher: None, expires: None }; an expiry shows
// as Some(<milliseconds left>ms).
std::string debug(const Record& record);
// PeerRecord { peer: Some(PeerId("...")), record: Record { ... } }
std::string debug(const PeerRecord& record);

}  // namespace quibex::p2p::kad
