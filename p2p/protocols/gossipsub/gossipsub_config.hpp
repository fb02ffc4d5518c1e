#pragma once
// The tunables of the gossip layer. The defaults are the usual libp2p ones; tests shorten the
// times.

#include <chrono>
#include <cstddef>

namespace quibex::p2p::gossipsub {

inline constexpr const char* kProtocolV11 = "/meshsub/1.1.0";
inline constexpr const char* kProtocolV10 = "/meshsub/1.0.0";

struct Config {
  // The largest RPC frame sent or taken; larger inbound frames close the stream.
  std::size_t max_transmit_size = 65'536;
  std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(1);
  std::size_t mesh_n = 6;             // D
  std::size_t mesh_n_low = 5;         // D_low
  std::size_t mesh_n_high = 12;       // D_high
  std::size_t mesh_outbound_min = 2;  // D_out
  std::size_t gossip_lazy = 6;        // D_lazy
  std::chrono::steady_clock::duration fanout_ttl = std::chrono::seconds(60);
  std::size_t history_length = 5;  // heartbeats a message stays in the cache
  std::size_t history_gossip = 3;  // heartbeats of that history announced in IHAVE
  std::chrono::steady_clock::duration duplicate_cache_time = std::chrono::seconds(120);
  std::chrono::steady_clock::duration prune_backoff = std::chrono::seconds(60);
  bool flood_publish = true;
  // Heartbeats between two attempts to reconnect explicit peers.
  std::size_t check_explicit_peers_ticks = 300;
  // Explicit peers kept, at most: as many as go-libp2p's connection manager keeps connected
  // (its high water mark). One added beyond them forgets the oldest, which may join a mesh.
  std::size_t max_explicit_peers = 192;
  // RPCs waiting for one peer's stream; beyond this they are dropped (and counted).
  std::size_t max_queued_rpcs = 1024;
  // Message ids asked for in one IWANT, at most.
  std::size_t max_iwant_ids = 5000;
  // Subscriptions to topics we did not join that are kept (for publishing to them), per peer
  // and over all peers; more are ignored. Topics we joined are always taken. No libp2p
  // implementation ships numbers for these (rust-libp2p's MaxCountSubscriptionFilter and
  // go-libp2p-pubsub's limit filter leave them to the application): a node follows a handful.
  std::size_t max_foreign_topics_per_peer = 100;
  std::size_t max_foreign_subscriptions = 10'000;
};

}  // namespace quibex::p2p::gossipsub
