#pragma once
// Multihashes: a varint hash-function code, a varint digest length, then the digest. Peer ids
// use two codes: identity (the "digest" is the data itself) and sha2-256.

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p {

inline constexpr std::uint64_t multihash_identity = 0x00;
inline constexpr std::uint64_t multihash_sha2_256 = 0x12;

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

class Multihash {
 public:
  static Multihash identity(std::span<const std::uint8_t> data);
  // The sha2-256 multihash of `data` (hashes it).
  static Multihash sha2_256_of(std::span<const std::uint8_t> data);
  // `bytes` must be exactly one multihash: code, length, and a digest of that length.
  static Result<Multihash, std::string> parse(std::span<const std::uint8_t> bytes);

  std::uint64_t code() const { return code_; }
  const std::vector<std::uint8_t>& digest() const { return digest_; }
  std::vector<std::uint8_t> to_bytes() const;

  bool operator==(const Multihash&) const = default;

 private:
  Multihash(std::uint64_t code, std::vector<std::uint8_t> digest) : code_(code), digest_(std::move(digest)) {}

  std::uint64_t code_ = 0;
  std::vector<std::uint8_t> digest_;
};

}  // namespace quibex::p2p
