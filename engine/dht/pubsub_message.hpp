#pragma once
// One gossip message as the network loop hands it to the engine.

#include "p2p/core/peer_id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine {

struct PubsubMessage {
  std::string topic;
  std::vector<std::uint8_t> data;
  std::optional<p2p::PeerId> source;  // the publisher the signed message names
};

// Room in the gossip channel before the loop holds messages back.
inline constexpr std::size_t kGossipChannelCapacity = 256;

}  // namespace quibex::engine
