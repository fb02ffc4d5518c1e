#include "p2p/core/peer_record.hpp"

#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/core/varint.hpp"
#include "p2p/proto/signed_envelope.pb.h"

#include <string_view>

namespace quibex::p2p {

namespace {

constexpr std::string_view kDomain = "libp2p-routing-state";
const std::vector<std::uint8_t> kPayloadType = {0x03, 0x01};


void append_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  const auto length = encode_varint(field.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), field.begin(), field.end());
}

// What the signature covers: domain, payload type and payload, each behind its length.
std::vector<std::uint8_t> signed_bytes(std::span<const std::uint8_t> payload_type,
                                       std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  append_field(out, std::span(reinterpret_cast<const std::uint8_t*>(kDomain.data()), kDomain.size()));
  append_field(out, payload_type);
  append_field(out, payload);
  return out;
}

}  // namespace

std::vector<std::uint8_t> seal_peer_record(const PeerRecord& record, const Keypair& key) {
  pb::PeerRecord body;
  body.set_peer_id(as_string(record.peer.bytes()));
  body.set_seq(record.seq);
  for (const auto& address : record.addresses) body.add_addresses()->set_multiaddr(as_string(address.to_bytes()));
  const auto payload = as_bytes(body.SerializeAsString());
  const auto signature = key.sign(signed_bytes(kPayloadType, payload));

  pb::Envelope envelope;
  envelope.set_public_key(as_string(key.public_key().encode_protobuf()));
  envelope.set_payload_type(as_string(kPayloadType));
  envelope.set_payload(as_string(payload));
  envelope.set_signature(as_string(signature));
  return as_bytes(envelope.SerializeAsString());
}

Result<PeerRecord, std::string> open_peer_record(std::span<const std::uint8_t> bytes) {
  pb::Envelope envelope;
  if (!envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(std::string("undecodable envelope"));
  }
  if (as_bytes(envelope.payload_type()) != kPayloadType) return fail(std::string("not a peer record"));
  auto key = PublicKey::decode_protobuf(as_bytes(envelope.public_key()));
  if (!key) return fail("envelope key: " + key.error());
  const auto payload = as_bytes(envelope.payload());
  const auto signature = as_bytes(envelope.signature());
  if (!key->verify(signed_bytes(kPayloadType, payload), signature)) return fail(std::string("bad envelope signature"));

  pb::PeerRecord body;
  if (!body.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return fail(std::string("undecodable peer record"));
  }
  auto peer = PeerId::from_bytes(as_bytes(body.peer_id()));
  if (!peer) return fail("peer record id: " + peer.error());
  if (*peer != PeerId::from_public_key(*key)) return fail(std::string("peer record signed by another peer"));
  PeerRecord record{std::move(*peer), body.seq(), {}};
  for (const auto& info : body.addresses()) {
    auto address = Multiaddr::from_bytes(as_bytes(info.multiaddr()));
    if (address) record.addresses.push_back(std::move(*address));
  }
  return record;
}

}  // namespace quibex::p2p
