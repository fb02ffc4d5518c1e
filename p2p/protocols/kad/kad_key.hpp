#pragma once
// Keys of the DHT and their place in the key space: a record key or a peer id is hashed with
// SHA-256, and nearness is the XOR of two hashes read as a 256-bit big-endian number.

#include "p2p/core/peer_id.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p::kad {

// The bytes that name a record or a provided item.
struct Key {
  std::vector<std::uint8_t> bytes;

  Key() = default;
  explicit Key(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  static Key from_text(std::string_view text) { return Key(std::vector<std::uint8_t>(text.begin(), text.end())); }
  static Key from_peer(const PeerId& peer) { return Key(peer.bytes()); }

  auto operator<=>(const Key&) const = default;
};

// Key(b"manifest:abc"): printable ASCII as is, `"` and `\` escaped, other bytes as \xNN.
std::string debug(const Key& key);
// PeerId("12D3Koo...").
std::string debug(const PeerId& peer);

class Distance {
 public:
  Distance() = default;
  explicit Distance(std::array<std::uint8_t, 32> bytes) : bytes_(bytes) {}

  // The index of the highest set bit (0..255), or nothing for distance zero; peers at
  // distance with highest bit i share bucket i.
  std::optional<std::size_t> bucket_index() const;

  auto operator<=>(const Distance&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// A position in the key space.
class KeySpacePoint {
 public:
  static KeySpacePoint of(std::span<const std::uint8_t> preimage);
  static KeySpacePoint of(const Key& key) { return of(key.bytes); }
  static KeySpacePoint of(const PeerId& peer) { return of(peer.bytes()); }

  Distance distance(const KeySpacePoint& other) const;
  const std::array<std::uint8_t, 32>& hash() const { return hash_; }

  auto operator<=>(const KeySpacePoint&) const = default;

 private:
  std::array<std::uint8_t, 32> hash_{};
};

}  // namespace quibex::p2p::kad

template <>
struct std::hash<quibex::p2p::kad::Key> {
  std::size_t operator()(const quibex::p2p::kad::Key& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  }
};
