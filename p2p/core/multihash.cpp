/*
 * Builds multihashes from data and converts them to and from bytes, using libsodium for SHA-256
 * and the varint functions for the code and length prefixes. Parsing checks only the framing;
 * whether a code is supported and its digest length suits it is left to the caller.
 */
#include "p2p/core/multihash.hpp"

#include "p2p/core/sodium.hpp"
#include "p2p/core/varint.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace quibex::p2p {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  static_assert(crypto_hash_sha256_BYTES == 32);
  // Must precede the hash call, as libsodium has to be initialised first.
  ensure_sodium();
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

Multihash Multihash::identity(std::span<const std::uint8_t> data) {
  return Multihash(multihash_identity, {data.begin(), data.end()});
}

Multihash Multihash::sha2_256_of(std::span<const std::uint8_t> data) {
  const auto digest = sha256(data);
  return Multihash(multihash_sha2_256, {digest.begin(), digest.end()});
}

Result<Multihash, std::string> Multihash::parse(std::span<const std::uint8_t> bytes) {
  auto code = decode_varint(bytes);
  if (!code) return fail(fmt::format("invalid multihash code: {}", to_string(code.error())));
  auto rest = bytes.subspan(code->consumed);
  auto length = decode_varint(rest);
  if (!length) return fail(fmt::format("invalid multihash length: {}", to_string(length.error())));
  rest = rest.subspan(length->consumed);
  // The declared length is compared with what is left, never added to an offset, so a huge value
  // cannot wrap around.
  if (rest.size() < length->value) return fail(std::string("multihash digest truncated"));
  if (rest.size() > length->value) return fail(std::string("trailing bytes after multihash digest"));
  return Multihash(code->value, {rest.begin(), rest.end()});
}

std::vector<std::uint8_t> Multihash::to_bytes() const {
  std::vector<std::uint8_t> out;
  // Two one-byte prefixes are the usual case: a sha2-256 multihash takes 1 + 1 + 32 = 34 bytes.
  // The reserve is only a hint.
  out.reserve(digest_.size() + 4);
  append_varint(out, code_);
  append_varint(out, digest_.size());
  out.insert(out.end(), digest_.begin(), digest_.end());
  return out;
}

}  // namespace quibex::p2p
