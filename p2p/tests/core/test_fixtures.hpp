#pragma once
// Byte, hex and address helpers and a known key, shared by the p2p tests.

#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p::test {

// RFC 8032, section 7.1, test 1: an Ed25519 secret (seed) and its public key.
inline constexpr const char* rfc8032_secret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* rfc8032_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char ch) -> std::uint8_t {
    if (ch >= '0' && ch <= '9') return static_cast<std::uint8_t>(ch - '0');
    if (ch >= 'a' && ch <= 'f') return static_cast<std::uint8_t>(ch - 'a' + 10);
    if (ch >= 'A' && ch <= 'F') return static_cast<std::uint8_t>(ch - 'A' + 10);
    throw std::invalid_argument("bad hex digit");
  };
  Bytes out;
  std::string digits;
  for (char ch : hex)
    if (ch != ' ') digits += ch;
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Joins texts (hex strings and ids) without operator+ chains.
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out.append(part.data(), part.size());
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

template <class Items, class Item>
bool contains(const Items& items, const Item& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A test's address is written by hand, so one that does not parse is a fault of the test.
inline Multiaddr addr(std::string_view text) {
  auto parsed = Multiaddr::parse(text);
  if (!parsed) throw std::runtime_error(cat({"bad test address ", text, ": ", parsed.error()}));
  return *parsed;
}

inline PeerId peer_of(const Keypair& key) { return PeerId::from_public_key(key.public_key()); }

// The id of a fresh key: a peer no other test shares.
inline PeerId random_peer() { return PeerId::from_public_key(Keypair::generate_ed25519().public_key()); }

// Passes when `result` (a Result with a text error) failed and its error text holds `expected`;
// with `at_start`, the text must begin with it.
template <class R>
::testing::AssertionResult fails_with(const R& result, std::string_view expected, bool at_start = false) {
  if (result) return ::testing::AssertionFailure() << "succeeded where \"" << expected << "\" was expected";
  const auto at = result.error().find(expected);
  if (at == std::string::npos || (at_start && at != 0))
    return ::testing::AssertionFailure() << "error \"" << result.error() << "\" instead of \"" << expected << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace quibex::p2p::test
