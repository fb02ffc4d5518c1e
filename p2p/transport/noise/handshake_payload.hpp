#pragma once
// The libp2p payload of the Noise handshake: the sender's identity key and its signature over
// the sender's static Noise key, which binds the encrypted channel to a peer id.

#include "common/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/transport/noise/x25519.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p::noise {

inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

// The encoded NoiseHandshakePayload vouching for `static_public` with `identity`.
std::vector<std::uint8_t> encode_handshake_payload(const Keypair& identity, const X25519Key& static_public);

// The remote's identity key, once its payload has been decoded and its signature over
// `remote_static` checked.
Result<PublicKey, std::string> verify_handshake_payload(std::span<const std::uint8_t> payload,
                                                        const X25519Key& remote_static);

}  // namespace quibex::p2p::noise
