#pragma once
// X25519 keys for the Noise handshake's Diffie-Hellman steps (libsodium).

#include <array>
#include <cstdint>
#include <optional>

namespace quibex::p2p::noise {

using X25519Key = std::array<std::uint8_t, 32>;

struct X25519Keypair {
  X25519Key secret{};
  X25519Key public_key{};

  // A fresh keypair from the operating system's random source.
  static X25519Keypair generate();
  // The keypair of a given secret (known-answer tests fix their keys this way).
  static X25519Keypair from_secret(const X25519Key& secret);

  X25519Keypair() = default;
  X25519Keypair(const X25519Keypair&) = default;
  X25519Keypair& operator=(const X25519Keypair&) = default;
  ~X25519Keypair();
};

// The shared secret of our secret and the remote public key; nullopt when the remote key is a
// low-order point, which would make the "secret" predictable.
std::optional<X25519Key> x25519(const X25519Key& secret, const X25519Key& remote_public);

}  // namespace quibex::p2p::noise
