/*
 * Wraps libsodium's X25519 calls, running ensure_sodium() before each key generation or key
 * agreement.
 */
#include "p2p/transport/noise/x25519.hpp"

#include "p2p/core/sodium.hpp"

#include <sodium.h>

namespace quibex::p2p::noise {

X25519Keypair X25519Keypair::generate() {
  ensure_sodium();
  X25519Keypair pair;
  crypto_box_keypair(pair.public_key.data(), pair.secret.data());
  return pair;
}

X25519Keypair X25519Keypair::from_secret(const X25519Key& secret) {
  ensure_sodium();
  X25519Keypair pair;
  pair.secret = secret;
  crypto_scalarmult_curve25519_base(pair.public_key.data(), pair.secret.data());
  return pair;
}

// Every copy of a keypair holds its own secret, and each wipes its own here.
X25519Keypair::~X25519Keypair() { sodium_memzero(secret.data(), secret.size()); }

std::optional<X25519Key> x25519(const X25519Key& secret, const X25519Key& remote_public) {
  ensure_sodium();
  X25519Key shared{};
  // libsodium returns nonzero when the result is all zeros, which a low-order remote key causes.
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), remote_public.data()) != 0) {
    return std::nullopt;
  }
  return shared;
}

}  // namespace quibex::p2p::noise
