#pragma once
// What a peer says about itself, and what one message of it carried (a push may carry only
// the fields that changed).

#include "p2p/core/multiaddr.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quibex::p2p::identify {

struct Info {
  // The protobuf encoding of the peer's public key, as it sent it (any key type).
  std::vector<std::uint8_t> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  // This node's address as the peer saw it.
  std::optional<Multiaddr> observed_addr;

  bool operator==(const Info&) const = default;
};

// The fields one or more messages carried; absent ones were not sent. A repeated field counts
// as sent when it had at least one entry, even if none of them could be decoded.
struct InfoUpdate {
  std::optional<std::vector<std::uint8_t>> public_key;
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<std::vector<Multiaddr>> listen_addrs;
  std::optional<std::vector<std::string>> protocols;
  std::optional<Multiaddr> observed_addr;

  // Another message of the same exchange: its scalars replace ours, its lists extend ours.
  void merge(InfoUpdate later);
  // `base` with every field this update carries replaced.
  Info applied_to(Info base) const;
};

}  // namespace quibex::p2p::identify
