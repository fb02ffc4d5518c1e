#pragma once
// The Kademlia behaviour's settings. Every interval that is absent turns its task off.

#include "p2p/protocols/kad/memory_store.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quibex::p2p::kad {

inline constexpr const char* kProtocol = "/ipfs/kad/1.0.0";

struct Config {
  using Duration = std::chrono::steady_clock::duration;

  std::string protocol = kProtocol;
  std::size_t replication_factor = 20;  // k
  std::size_t parallelism = 3;          // alpha: requests in flight per lookup
  Duration query_timeout = std::chrono::seconds(60);
  Duration request_timeout = std::chrono::seconds(10);  // one request, dial included

  std::optional<Duration> record_ttl = std::chrono::hours(48);
  std::optional<Duration> record_replication_interval = std::chrono::hours(1);
  std::optional<Duration> record_publication_interval = std::chrono::hours(22);
  std::optional<Duration> provider_record_ttl = std::chrono::hours(48);
  std::optional<Duration> provider_publication_interval = std::chrono::hours(22);
  // Also once as soon as the routing table gets its first peer.
  std::optional<Duration> periodic_bootstrap_interval = std::chrono::minutes(5);
  // How often expired records and provider entries are dropped from the store.
  Duration expiry_check_interval = std::chrono::minutes(1);

  // Large enough for the largest value the store takes plus the message around it.
  std::size_t max_packet_size = 256 * 1024;
  StoreConfig store;
};

}  // namespace quibex::p2p::kad
