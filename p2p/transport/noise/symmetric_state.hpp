#pragma once
// The Noise SymmetricState for SHA-256 and ChaChaPoly: the chaining key, the handshake hash
// and the cipher that protects the handshake once a key has been mixed in.

#include "p2p/transport/noise/cipher_state.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quibex::p2p::noise {

using Hash = std::array<std::uint8_t, 32>;

// Noise's HKDF with two outputs: HMAC-SHA256 extract under `chaining_key`, then two expand
// steps with no info.
std::pair<Hash, Hash> hkdf(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> input);

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;

  void mix_key(std::span<const std::uint8_t> input);
  void mix_hash(std::span<const std::uint8_t> data);
  bool has_key() const { return cipher_.has_key(); }

  // Appends the (once keyed, encrypted) plaintext to `out` and mixes what was appended into h.
  void encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  // The plaintext of `data`; throws NoiseError when it is not authentic.
  std::vector<std::uint8_t> decrypt_and_hash(std::span<const std::uint8_t> data);

  // The two transport ciphers: the initiator's sending one first.
  std::pair<CipherState, CipherState> split() const;
  const Hash& handshake_hash() const { return h_; }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cipher_;
};

}  // namespace quibex::p2p::noise
