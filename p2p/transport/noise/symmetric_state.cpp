/*
 * Keeps the running state of a Noise handshake. Key agreement results go through HKDF into the
 * chaining key ck_ and a new cipher, while the public bytes go into the hash h_, which also serves
 * as associated data when a field is sealed or opened. Both sides must therefore make matching
 * calls in the same order, or the next sealed field fails to open. At the end split() turns ck_
 * into two transport ciphers.
 */
#include "p2p/transport/noise/symmetric_state.hpp"

#include "p2p/core/sodium.hpp"
#include "p2p/transport/noise/noise_error.hpp"

#include <sodium.h>

#include <algorithm>

namespace quibex::p2p::noise {
namespace {

Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
          std::span<const std::uint8_t> second = {}) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, first.data(), first.size());
  crypto_auth_hmacsha256_update(&state, second.data(), second.size());
  Hash out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

}  // namespace

std::pair<Hash, Hash> hkdf(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> input) {
  Hash temp_key = hmac(chaining_key, input);
  const std::uint8_t one = 0x01;
  const std::uint8_t two = 0x02;
  Hash first = hmac(temp_key, {&one, 1});
  // Covers the first output followed by 0x02, so the two results differ although both are keyed
  // with temp_key.
  Hash second = hmac(temp_key, first, {&two, 1});
  sodium_memzero(temp_key.data(), temp_key.size());
  return {first, second};
}

SymmetricState::SymmetricState(std::string_view protocol_name) {
  ensure_sodium();
  // h_ starts zeroed, so a shorter name is zero-padded to 32 bytes and a longer one is hashed.
  // kNoiseProtocolName is exactly 32 characters and is copied unchanged.
  if (protocol_name.size() <= h_.size()) {
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    crypto_hash_sha256(h_.data(), reinterpret_cast<const unsigned char*>(protocol_name.data()),
                       protocol_name.size());
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { sodium_memzero(ck_.data(), ck_.size()); }

void SymmetricState::mix_key(std::span<const std::uint8_t> input) {
  auto [chaining_key, key] = hkdf(ck_, input);
  ck_ = chaining_key;
  cipher_ = CipherState(key);
  sodium_memzero(chaining_key.data(), chaining_key.size());
  sodium_memzero(key.data(), key.size());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, h_.data(), h_.size());
  crypto_hash_sha256_update(&state, data.data(), data.size());
  crypto_hash_sha256_final(&state, h_.data());
}

void SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  // Earlier fields may already be in `out`, so the new one is located by offset, which stays valid
  // when the vector reallocates. For the same reason `plaintext` must not point into `out`.
  const std::size_t start = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  if (cipher_.has_key()) {
    out.resize(out.size() + CipherState::kTagSize);
    cipher_.seal(h_, std::span(out).subspan(start, plaintext.size()), out.data() + start);
  }
  // Hashes the sealed bytes, tag included, and only after sealing, because the reader opens the
  // field under the h_ from before it.
  mix_hash(std::span(out).subspan(start));
}

std::vector<std::uint8_t> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> plaintext;
  if (!cipher_.has_key()) {
    plaintext.assign(data.begin(), data.end());
  } else {
    if (data.size() < CipherState::kTagSize) throw NoiseError("noise handshake message too short");
    plaintext.resize(data.size() - CipherState::kTagSize);
    if (!cipher_.open(h_, data, plaintext.data())) throw NoiseError("noise handshake message failed to decrypt");
  }
  // Reached only once the data has opened, so a rejected message leaves h_ unchanged.
  mix_hash(data);
  return plaintext;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [first, second] = hkdf(ck_, {});
  std::pair<CipherState, CipherState> ciphers{CipherState(first), CipherState(second)};
  sodium_memzero(first.data(), first.size());
  sodium_memzero(second.data(), second.size());
  return ciphers;
}

}  // namespace quibex::p2p::noise
