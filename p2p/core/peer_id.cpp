/*
 * Derives peer ids from public keys and reads them back from binary or base58 text. Both readers
 * end in the same multihash checks, and the id keeps the multihash bytes themselves, which
 * comparison, hashing and printing then use directly.
 */
#include "p2p/core/peer_id.hpp"

#include "p2p/core/base58.hpp"
#include "p2p/core/multihash.hpp"

#include <fmt/format.h>

namespace quibex::p2p {

namespace {

// Keys whose encoding fits are inlined in the id instead of hashed.
constexpr std::size_t max_inline_key_length = 42;

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) { return from_encoded_public_key(key.encode_protobuf()); }

PeerId PeerId::from_encoded_public_key(std::span<const std::uint8_t> encoded) {
  PeerId id;
  // The limit is inclusive: a 42-byte encoding is stored whole as a 44-byte multihash (code,
  // length, data), while one of 43 bytes becomes a 34-byte sha2-256 multihash.
  id.multihash_ = encoded.size() <= max_inline_key_length ? Multihash::identity(encoded).to_bytes()
                                                          : Multihash::sha2_256_of(encoded).to_bytes();
  return id;
}

Result<PeerId, std::string> PeerId::from_bytes(std::span<const std::uint8_t> multihash) {
  auto parsed = Multihash::parse(multihash);
  if (!parsed) return fail(fmt::format("invalid peer id: {}", parsed.error()));
  const auto size = parsed->digest().size();
  // Multihash::parse accepts any code and length, so the limits for peer ids are enforced here. An
  // identity digest is not decoded as a key at this point; public_key() does that and may still
  // find none.
  switch (parsed->code()) {
    case multihash_identity:
      if (size > max_inline_key_length) return fail(fmt::format("invalid peer id: identity digest of {} bytes", size));
      break;
    case multihash_sha2_256:
      if (size != 32) return fail(fmt::format("invalid peer id: sha2-256 digest of {} bytes", size));
      break;
    default:
      return fail(fmt::format("invalid peer id: unsupported multihash code 0x{:x}", parsed->code()));
  }
  PeerId id;
  // The input can be kept as it came: parsing refuses trailing bytes and non-minimal varints, so
  // equal multihashes have equal bytes.
  id.multihash_.assign(multihash.begin(), multihash.end());
  return id;
}

Result<PeerId, std::string> PeerId::parse(std::string_view text) {
  if (text.empty()) return fail(std::string("invalid peer id: empty"));
  auto bytes = base58_decode(text);
  if (!bytes) return fail(fmt::format("invalid peer id: {}", bytes.error()));
  return from_bytes(*bytes);
}

std::string PeerId::to_string() const { return base58_encode(multihash_); }

std::optional<PublicKey> PeerId::public_key() const {
  auto parsed = Multihash::parse(multihash_);
  // A default-constructed id holds no bytes, fails to parse and so gives no key.
  if (!parsed || parsed->code() != multihash_identity) return std::nullopt;
  auto key = PublicKey::decode_protobuf(parsed->digest());
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace quibex::p2p

std::size_t std::hash<quibex::p2p::PeerId>::operator()(const quibex::p2p::PeerId& id) const noexcept {
  const auto& bytes = id.bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
