#pragma once
// Peer identifiers: the multihash of a protobuf-encoded public key (identity multihash for
// keys of at most 42 encoded bytes, such as Ed25519 "12D3KooW...", sha2-256 otherwise "Qm..."),
// written in base58btc.

#include "common/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/to_string_formatter.hpp"


#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p {

class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  // The same derivation from a protobuf-encoded public key of any type (as peers send it).
  static PeerId from_encoded_public_key(std::span<const std::uint8_t> encoded);
  // A multihash of type identity or sha2-256 with a digest of its declared length.
  static Result<PeerId, std::string> from_bytes(std::span<const std::uint8_t> multihash);
  // The base58btc text form.
  static Result<PeerId, std::string> parse(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return multihash_; }
  std::string to_string() const;
  // The key an identity multihash carries; absent for sha2-256 ids.
  std::optional<PublicKey> public_key() const;

  auto operator<=>(const PeerId&) const = default;

 private:
  std::vector<std::uint8_t> multihash_;
};

}  // namespace quibex::p2p

template <>
struct std::hash<quibex::p2p::PeerId> {
  std::size_t operator()(const quibex::p2p::PeerId& id) const noexcept;
};

template <>
struct fmt::formatter<quibex::p2p::PeerId> : quibex::p2p::ToStringFormatter<quibex::p2p::PeerId> {};
