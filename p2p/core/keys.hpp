#pragma once
// Public and private keys in the libp2p protobuf encoding (message PublicKey / PrivateKey:
// field 1 KeyType as varint, field 2 Data as bytes). Ed25519 is the only type we can sign
// and verify with (libsodium); the other types are recognised so that they can be refused
// by name.

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quibex::p2p {

enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

class PublicKey {
 public:
  // Decodes the protobuf encoding; only Ed25519 keys of exactly 32 bytes are accepted.
  static Result<PublicKey, std::string> decode_protobuf(std::span<const std::uint8_t> bytes);
  static PublicKey ed25519(const std::array<std::uint8_t, 32>& raw);

  KeyType type() const { return KeyType::Ed25519; }
  const std::array<std::uint8_t, 32>& raw() const { return raw_; }
  std::vector<std::uint8_t> encode_protobuf() const;
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  std::array<std::uint8_t, 32> raw_{};
};

class Keypair {
 public:
  // A fresh Ed25519 keypair from the operating system's random source.
  static Keypair generate_ed25519();
  // Decodes the protobuf PrivateKey encoding: type Ed25519 and exactly 64 bytes of data,
  // the 32-byte secret followed by its own public key (checked).
  static Result<Keypair, std::string> decode_protobuf(std::span<const std::uint8_t> bytes);
  // The 68-byte protobuf PrivateKey encoding. It holds the secret: never log it.
  std::vector<std::uint8_t> encode_protobuf() const;

  Keypair(const Keypair&) = default;
  Keypair(Keypair&&) = default;
  Keypair& operator=(const Keypair&) = default;
  Keypair& operator=(Keypair&&) = default;
  ~Keypair();  // wipes the secret

  const PublicKey& public_key() const { return public_; }
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  Keypair() = default;

  std::array<std::uint8_t, 64> secret_{};  // libsodium's form: seed followed by public key
  PublicKey public_;
};

}  // namespace quibex::p2p
