#pragma once
// Turns the engine's settings into one running node: identity, protocols, swarm, listener,
// announced address, bootstrap dials, the two channels and the network loop.

#include "common/async/channel.hpp"
#include "engine/dht/dht_client.hpp"
#include "engine/dht/loop_stop.hpp"
#include "engine/dht/privacy_mode.hpp"
#include "engine/dht/pubsub_message.hpp"
#include "engine/engine_error.hpp"
#include "engine/timings.hpp"
#include "p2p/core/peer_id.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine {

struct DhtNode {
  // One element: "/ip4/0.0.0.0/tcp/" and the port as passed in (also when it is 0).
  std::vector<std::string> listen_addrs;
  DhtClient client;
  p2p::PeerId peer_id;
  // Present after a start; the engine takes it once.
  std::optional<async::Receiver<PubsubMessage>> pubsub_rx;
  // True only in Tor mode when the proxy answered.
  bool tor_available = false;
  // Shared with the network loop; whoever holds a copy can stop the node.
  std::shared_ptr<LoopStop> loop_stop;
  // The port the node listens on: the one asked for, or the one the system chose for 0.
  std::uint16_t bound_port = 0;

  // Ends the node and returns once its network loop has let go of everything: listeners and
  // connections closed (the port is free again), every parked command dropped, so that its
  // caller hears "... dropped", and every later command failing with the loop-closed error.
  // Safe to call again, and concurrently, also once the loop has ended.
  boost::asio::awaitable<void> stop() const { return loop_stop->stop(); }
};

// The longest record value that the node stores, for itself and for others (65 KiB, the
// usual Kademlia record store's bound); the share sends longer manifests in pieces.
inline constexpr std::size_t kLargestRecordValue = 66'560;

struct DhtStartOptions {
  std::uint16_t listen_port = 0;
  std::vector<std::string> bootstrap_addresses;
  PrivacyMode privacy_mode = PrivacyMode::Normal;
  std::optional<std::uint16_t> tor_socks_port;  // absent: 9050
  std::optional<std::filesystem::path> data_dir;
};

// Starts the node on the calling task's executor and spawns its network loop there. On
// failure nothing keeps running: no listener, no task.
boost::asio::awaitable<EngineResult<DhtNode>> start_dht(DhtStartOptions options,
                                                        std::shared_ptr<const Timings> timings =
                                                            std::make_shared<const Timings>());

// "quibex".
std::string rendezvous_namespace();

// "chunks" inside the data folder; absent without one.
std::optional<std::filesystem::path> chunks_dir_of(std::optional<std::filesystem::path> data_dir);

}  // namespace quibex::engine
