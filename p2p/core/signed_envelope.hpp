#pragma once
// Signed envelopes: a payload with its type, signed by a peer's key under a domain string that
// says what the signature is for, so that a signature made for one purpose cannot be replayed
// for another. The signature covers the domain, the payload type and the payload, each behind
// its unsigned-varint length.

#include "common/result.hpp"
#include "p2p/core/keys.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p {

struct OpenedEnvelope {
  PublicKey key;  // the signer's
  std::vector<std::uint8_t> payload;
};

struct EnvelopeError {
  enum class Kind {
    Undecodable,        // not an envelope
    WrongPayloadType,   // an envelope, but of another kind of payload
    BadKey,             // the signer's key does not decode
    BadSignature,       // the signature does not verify for this domain
  };
  Kind kind = Kind::Undecodable;
  std::string text;  // "undecodable envelope", "unexpected payload type", "envelope key: ...", "bad envelope signature"
};

std::vector<std::uint8_t> seal_envelope(const Keypair& key, std::string_view domain,
                                        std::span<const std::uint8_t> payload_type,
                                        std::span<const std::uint8_t> payload);

// The payload and its signer, once the payload type and the signature under `domain` are
// checked. Who signed is for the caller to judge.
Result<OpenedEnvelope, EnvelopeError> open_envelope(std::span<const std::uint8_t> envelope, std::string_view domain,
                                                    std::span<const std::uint8_t> payload_type);

}  // namespace quibex::p2p
