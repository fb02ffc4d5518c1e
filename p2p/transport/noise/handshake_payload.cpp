/*
 * Builds and checks the payload that ties a static Noise key to a long-term identity. The sender
 * signs its static key with the identity key, and the receiver rebuilds the same signed bytes from
 * the static key the handshake gave it, so both directions depend on signed_message producing
 * identical output.
 */
#include "p2p/transport/noise/handshake_payload.hpp"

#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/noise.pb.h"

#include <algorithm>
#include <array>

namespace quibex::p2p::noise {
namespace {

// The prefix is 24 characters, so the message is always 56 bytes: the prefix, then the raw key.
std::array<std::uint8_t, kStaticKeySignaturePrefix.size() + 32> signed_message(const X25519Key& static_public) {
  std::array<std::uint8_t, kStaticKeySignaturePrefix.size() + 32> message{};
  auto rest = std::copy(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end(), message.begin());
  std::copy(static_public.begin(), static_public.end(), rest);
  return message;
}

// A view without a copy, valid only while `text` lives and is not changed.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// `static_public` must be the key this side uses in the handshake, or the remote's signature check
// fails.
std::vector<std::uint8_t> encode_handshake_payload(const Keypair& identity, const X25519Key& static_public) {
  const auto key = identity.public_key().encode_protobuf();
  const auto signature = identity.sign(signed_message(static_public));
  pb::NoiseHandshakePayload payload;
  payload.set_identity_key(key.data(), key.size());
  payload.set_identity_sig(signature.data(), signature.size());
  const std::string encoded = payload.SerializeAsString();
  return {encoded.begin(), encoded.end()};
}

Result<PublicKey, std::string> verify_handshake_payload(std::span<const std::uint8_t> payload,
                                                        const X25519Key& remote_static) {
  pb::NoiseHandshakePayload decoded;
  if (!parse_message(decoded, payload)) {
    return fail(std::string("noise handshake: malformed handshake payload"));
  }
  // Presence is tested on its own so that a missing field gets a clearer error than a failed
  // decode or signature.
  if (!decoded.has_identity_key() || !decoded.has_identity_sig()) {
    return fail(std::string("noise handshake: payload lacks the identity key or its signature"));
  }
  auto key = PublicKey::decode_protobuf(as_bytes(decoded.identity_key()));
  if (!key) return fail("noise handshake: unusable identity key: " + key.error());
  // The signature is checked over the key from the handshake, not over anything in the payload, so
  // a payload copied from a connection with another static key fails here.
  if (!key->verify(signed_message(remote_static), as_bytes(decoded.identity_sig()))) {
    return fail(std::string("noise handshake: invalid signature of the remote's static key"));
  }
  return std::move(key).value();
}

}  // namespace quibex::p2p::noise
