#pragma once
// The Noise XX handshake (25519, ChaChaPoly, SHA256):
//   -> e
//   <- e, ee, s, es
//   -> s, se
// Each side alternately writes and reads one message; after the third both split into the
// two transport ciphers.

#include "p2p/transport/noise/cipher_state.hpp"
#include "p2p/transport/noise/symmetric_state.hpp"
#include "p2p/transport/noise/x25519.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quibex::p2p::noise {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

enum class Role { Initiator, Responder };

struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

class XxHandshake {
 public:
  // `ephemeral` is fixed only by known-answer tests; otherwise it is generated when sent.
  XxHandshake(Role role, X25519Keypair local_static, std::span<const std::uint8_t> prologue,
              std::optional<X25519Keypair> ephemeral = std::nullopt);

  // The next handshake message, carrying `payload`. Throws NoiseError out of turn.
  std::vector<std::uint8_t> write_message(std::span<const std::uint8_t> payload);
  // Processes the remote's next message and returns its payload. Throws NoiseError when the
  // message is out of turn, malformed or not authentic.
  std::vector<std::uint8_t> read_message(std::span<const std::uint8_t> message);

  bool finished() const { return next_message_ == 3; }
  // The remote's static key, known once the message carrying it has been read.
  const std::optional<X25519Key>& remote_static() const { return remote_static_; }
  const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }
  // This side's sending and receiving ciphers; only once finished.
  TransportCiphers split() const;

 private:
  enum class Token { E, S, EE, ES, SE };
  static std::span<const Token> tokens(int message);

  bool writes(int message) const;
  void mix_dh(const X25519Key& secret, const std::optional<X25519Key>& remote_public);
  void mix_token_dh(Token token);

  Role role_;
  SymmetricState symmetric_;
  X25519Keypair static_;
  std::optional<X25519Keypair> ephemeral_;
  std::optional<X25519Key> remote_static_;
  std::optional<X25519Key> remote_ephemeral_;
  int next_message_ = 0;
};

}  // namespace quibex::p2p::noise
