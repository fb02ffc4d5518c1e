/*
 * Seals payloads into signed protobuf envelopes and opens them again. Both directions build the
 * signed bytes with the same helper, so any change to its field order or length prefixes
 * invalidates existing signatures.
 */
#include "p2p/core/signed_envelope.hpp"

#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/core/varint.hpp"
#include "p2p/proto/signed_envelope.pb.h"

#include <algorithm>

namespace quibex::p2p {

namespace {

// The length prefix keeps field boundaries part of what is signed: "ab" then "c" gives 02 61 62 01
// 63, while "a" then "bc" gives 01 61 02 62 63. Without it both would be 61 62 63.
void append_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  const auto length = encode_varint(field.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), field.begin(), field.end());
}

std::vector<std::uint8_t> signed_bytes(std::string_view domain, std::span<const std::uint8_t> payload_type,
                                       std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  append_field(out, std::span(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()));
  append_field(out, payload_type);
  append_field(out, payload);
  return out;
}

EnvelopeError error(EnvelopeError::Kind kind, std::string text) { return EnvelopeError{kind, std::move(text)}; }

}  // namespace

std::vector<std::uint8_t> seal_envelope(const Keypair& key, std::string_view domain,
                                        std::span<const std::uint8_t> payload_type,
                                        std::span<const std::uint8_t> payload) {
  // The domain goes into the signature but not into the envelope, so the opener has to supply the
  // same one.
  const auto signature = key.sign(signed_bytes(domain, payload_type, payload));
  pb::Envelope envelope;
  envelope.set_public_key(as_string(key.public_key().encode_protobuf()));
  envelope.set_payload_type(as_string(payload_type));
  envelope.set_payload(as_string(payload));
  envelope.set_signature(as_string(signature));
  return as_bytes(envelope.SerializeAsString());
}

Result<OpenedEnvelope, EnvelopeError> open_envelope(std::span<const std::uint8_t> bytes, std::string_view domain,
                                                    std::span<const std::uint8_t> payload_type) {
  pb::Envelope envelope;
  if (!parse_message(envelope, bytes)) {
    return fail(error(EnvelopeError::Kind::Undecodable, "undecodable envelope"));
  }
  const auto type = as_bytes(envelope.payload_type());
  // Comes before the key and signature checks, so another kind of payload is reported as such even
  // if its signature is bad.
  if (!std::equal(type.begin(), type.end(), payload_type.begin(), payload_type.end())) {
    return fail(error(EnvelopeError::Kind::WrongPayloadType, "unexpected payload type"));
  }
  auto key = PublicKey::decode_protobuf(as_bytes(envelope.public_key()));
  if (!key) return fail(error(EnvelopeError::Kind::BadKey, "envelope key: " + key.error()));
  auto payload = as_bytes(envelope.payload());
  // Rebuilds the signed bytes with the caller's domain. An envelope sealed under a different
  // domain therefore ends as BadSignature, with no separate error for it.
  if (!key->verify(signed_bytes(domain, type, payload), as_bytes(envelope.signature()))) {
    return fail(error(EnvelopeError::Kind::BadSignature, "bad envelope signature"));
  }
  // The payload returned is the very copy that was verified.
  return OpenedEnvelope{*key, std::move(payload)};
}

}  // namespace quibex::p2p
