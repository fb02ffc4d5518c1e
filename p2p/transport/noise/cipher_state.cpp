/*
 * Encrypts and decrypts messages with libsodium under one key, each with a nonce made from a
 * running counter. Sealing and opening both take the current nonce first and advance the counter
 * after the cipher has run, so two ends stay in step only while messages are opened in the order
 * they were sealed.
 */
#include "p2p/transport/noise/cipher_state.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/core/sodium.hpp"

#include <sodium.h>

#include <cassert>
#include <limits>

namespace quibex::p2p::noise {

CipherState::CipherState(const Key& key) : key_(key), has_key_(true) { ensure_sodium(); }

// sodium_memzero is not optimized away as a plain memset could be. Each copy of the object wipes
// its own key.
CipherState::~CipherState() { sodium_memzero(key_.data(), key_.size()); }

// Does not advance the counter; seal and open do that themselves.
std::array<std::uint8_t, 12> CipherState::next_nonce() {
  // The largest counter value is reserved; a channel never gets near it, but must not wrap.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) {
    throw IoException(IoError::custom(IoErrorKind::Other, "noise: message counter exhausted"));
  }
  std::array<std::uint8_t, 12> nonce{};
  // Least significant byte first from index 4: counter 258 puts 2 in nonce[4] and 1 in nonce[5].
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  return nonce;
}

void CipherState::seal(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                       std::uint8_t* out) {
  assert(has_key_);
  const auto nonce = next_nonce();
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plaintext.size(), nullptr, plaintext.data(),
                                                     plaintext.size(), ad.data(), ad.size(), nullptr, nonce.data(),
                                                     key_.data());
  ++nonce_;
}

bool CipherState::open(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
                       std::uint8_t* plaintext) {
  assert(has_key_);
  // Without this check the subtraction below would wrap around to a huge size.
  if (sealed.size() < kTagSize) return false;
  const auto nonce = next_nonce();
  const std::size_t ciphertext_size = sealed.size() - kTagSize;
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plaintext, nullptr, sealed.data(), ciphertext_size,
                                                         sealed.data() + ciphertext_size, ad.data(), ad.size(),
                                                         nonce.data(), key_.data()) != 0) {
    return false;
  }
  ++nonce_;
  return true;
}

}  // namespace quibex::p2p::noise
