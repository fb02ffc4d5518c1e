/*
 * Turns a peer record into a signed envelope and back. Sealing serialises the record as protobuf
 * and signs it under a fixed domain and payload type; opening checks the envelope first and only
 * then decodes the payload and compares the named peer with the signer.
 */
#include "p2p/core/peer_record.hpp"

#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/core/signed_envelope.hpp"
#include "p2p/proto/signed_envelope.pb.h"

#include <string_view>

namespace quibex::p2p {

namespace {

// The domain Go and JavaScript peers sign their peer records under.
constexpr std::string_view kDomain = "libp2p-peer-record";
const std::vector<std::uint8_t> kPayloadType = {0x03, 0x01};

}  // namespace

// The record's peer is not compared with the key here; a record sealed with another peer's key is
// refused on opening.
std::vector<std::uint8_t> seal_peer_record(const PeerRecord& record, const Keypair& key) {
  pb::PeerRecord body;
  body.set_peer_id(as_string(record.peer.bytes()));
  body.set_seq(record.seq);
  for (const auto& address : record.addresses) body.add_addresses()->set_multiaddr(as_string(address.to_bytes()));
  return seal_envelope(key, kDomain, kPayloadType, as_bytes(body.SerializeAsString()));
}

Result<PeerRecord, std::string> open_peer_record(std::span<const std::uint8_t> bytes) {
  auto opened = open_envelope(bytes, kDomain, kPayloadType);
  if (!opened) {
    if (opened.error().kind == EnvelopeError::Kind::WrongPayloadType) return fail(std::string("not a peer record"));
    return fail(std::move(opened.error().text));
  }
  const auto& payload = opened->payload;
  pb::PeerRecord body;
  if (!parse_message(body, payload)) {
    return fail(std::string("undecodable peer record"));
  }
  auto peer = PeerId::from_bytes(as_bytes(body.peer_id()));
  if (!peer) return fail("peer record id: " + peer.error());
  // The envelope proves only that its key signed the payload. This ties that key to the peer named
  // inside.
  if (*peer != PeerId::from_public_key(opened->key)) return fail(std::string("peer record signed by another peer"));
  PeerRecord record{std::move(*peer), body.seq(), {}};
  for (const auto& info : body.addresses()) {
    auto address = Multiaddr::from_bytes(as_bytes(info.multiaddr()));
    // A bad address costs only itself: of three addresses with one undecodable, two are kept. The
    // list may end up empty.
    if (address) record.addresses.push_back(std::move(*address));
  }
  return record;
}

}  // namespace quibex::p2p
