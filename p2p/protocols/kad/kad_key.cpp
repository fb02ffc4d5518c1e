/*
 * Renders keys and peer ids as printable text and does the key space arithmetic: a preimage is
 * hashed to a point, two points are XORed to a distance, and the distance is reduced to a bucket
 * number.
 */
#include "p2p/protocols/kad/kad_key.hpp"

#include "p2p/core/multihash.hpp"

#include <bit>
#include <cstdio>

namespace quibex::p2p::kad {

std::string debug(const Key& key) {
  std::string out = "Key(b\"";
  for (const std::uint8_t byte : key.bytes) {
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      // Room for the backslash, the x, two hex digits and the terminating zero, so 0x0a comes out
      // as \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out + "\")";
}

std::string debug(const PeerId& peer) { return "PeerId(\"" + peer.to_string() + "\")"; }

std::optional<std::size_t> Distance::bucket_index() const {
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (bytes_[i] != 0) {
      const auto leading = static_cast<std::size_t>(std::countl_zero(bytes_[i]));
      // Byte 0 is the most significant, so bits count down from 255. With byte 0 zero and byte 1
      // equal to 0x10, i is 1 and leading is 3, giving 255 - 11 = 244.
      return 255 - (i * 8 + leading);
    }
  }
  return std::nullopt;
}

KeySpacePoint KeySpacePoint::of(std::span<const std::uint8_t> preimage) {
  KeySpacePoint point;
  point.hash_ = sha256(preimage);
  return point;
}

Distance KeySpacePoint::distance(const KeySpacePoint& other) const {
  std::array<std::uint8_t, 32> x{};
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = hash_[i] ^ other.hash_[i];
  return Distance(x);
}

}  // namespace quibex::p2p::kad
