#pragma once
// One direction of Noise encryption: ChaCha20-Poly1305 (IETF) under one key, with the
// message counter as nonce (4 zero bytes, then the counter as 64-bit little-endian).
// Messages are sealed and opened in place so that the secure stream can reuse its buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quibex::p2p::noise {

class CipherState {
 public:
  static constexpr std::size_t kTagSize = 16;
  using Key = std::array<std::uint8_t, 32>;

  CipherState() = default;  // no key yet: the handshake sends its first fields in the clear
  explicit CipherState(const Key& key);
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  ~CipherState();

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }

  // Writes plaintext.size() + kTagSize bytes to `out`: the ciphertext, then the tag. `out`
  // may be the plaintext's own memory.
  void seal(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  // Authenticates `sealed` (ciphertext then tag) and writes sealed.size() - kTagSize bytes of
  // plaintext to `plaintext`, which may be the ciphertext's own memory. False, with nothing
  // written and the counter unchanged, when the message is not authentic.
  [[nodiscard]] bool open(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
                          std::uint8_t* plaintext);

 private:
  std::array<std::uint8_t, 12> next_nonce();

  Key key_{};
  std::uint64_t nonce_ = 0;
  bool has_key_ = false;
};

}  // namespace quibex::p2p::noise
