#pragma once
// A peer record: the addresses a peer says it can be reached at, signed by that peer and
// wrapped in a signed envelope (domain "libp2p-peer-record", payload type 0x03 0x01).
// Only a record whose envelope signature verifies with the key of the peer it names is
// accepted, so a third party cannot speak for a peer.

#include "common/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p {

struct PeerRecord {
  PeerId peer;
  std::uint64_t seq = 0;
  std::vector<Multiaddr> addresses;
};

// The envelope bytes of `record`, signed with `key` (whose peer id the record must name).
std::vector<std::uint8_t> seal_peer_record(const PeerRecord& record, const Keypair& key);

// The record inside envelope bytes, once the envelope's signature, its domain and payload
// type, and the match between its key and the named peer are checked. Addresses that do not
// decode are left out.
Result<PeerRecord, std::string> open_peer_record(std::span<const std::uint8_t> envelope);

}  // namespace quibex::p2p
