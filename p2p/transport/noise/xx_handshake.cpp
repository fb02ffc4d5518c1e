/*
 * Runs the three XX messages as lists of tokens, with next_message_ deciding whose turn it is and
 * which list applies. Writer and reader walk the same list, so their SymmetricState sees the same
 * hashes and keys in the same order. The payload follows the tokens and is protected by whatever
 * key they have produced by then. After the third message split() hands out the transport ciphers.
 */
#include "p2p/transport/noise/xx_handshake.hpp"

#include "p2p/transport/noise/noise_error.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace quibex::p2p::noise {

XxHandshake::XxHandshake(Role role, X25519Keypair local_static, std::span<const std::uint8_t> prologue,
                         std::optional<X25519Keypair> ephemeral)
    : role_(role), symmetric_(kNoiseProtocolName), static_(local_static), ephemeral_(std::move(ephemeral)) {
  // Both sides must supply the same prologue: it is never sent, but a difference makes the first
  // sealed field, the responder's static key, fail to open.
  symmetric_.mix_hash(prologue);
}

std::span<const XxHandshake::Token> XxHandshake::tokens(int message) {
  static constexpr std::array<Token, 1> kFirst{Token::E};
  static constexpr std::array<Token, 4> kSecond{Token::E, Token::EE, Token::S, Token::ES};
  static constexpr std::array<Token, 2> kThird{Token::S, Token::SE};
  switch (message) {
    case 0: return kFirst;
    case 1: return kSecond;
    default: return kThird;
  }
}

// The initiator writes messages 0 and 2, the responder message 1. For message 1 the left side is
// false, so the result is true just for the responder.
bool XxHandshake::writes(int message) const { return (message % 2 == 0) == (role_ == Role::Initiator); }

void XxHandshake::mix_dh(const X25519Key& secret, const std::optional<X25519Key>& remote_public) {
  auto shared = x25519(secret, remote_public.value());
  if (!shared) throw NoiseError("noise handshake: remote sent a low-order public key");
  symmetric_.mix_key(*shared);
  sodium_memzero(shared->data(), shared->size());
}

// ES pairs the initiator's ephemeral key with the responder's static key, and SE the reverse, so
// each role picks the half it holds the secret of. The token order guarantees that the remote key
// has been read by then.
void XxHandshake::mix_token_dh(Token token) {
  const bool initiator = role_ == Role::Initiator;
  switch (token) {
    case Token::EE: mix_dh(ephemeral_->secret, remote_ephemeral_); break;
    case Token::ES:
      initiator ? mix_dh(ephemeral_->secret, remote_static_) : mix_dh(static_.secret, remote_ephemeral_);
      break;
    case Token::SE:
      initiator ? mix_dh(static_.secret, remote_ephemeral_) : mix_dh(ephemeral_->secret, remote_static_);
      break;
    case Token::E:
    case Token::S: break;
  }
}

std::vector<std::uint8_t> XxHandshake::write_message(std::span<const std::uint8_t> payload) {
  if (finished() || !writes(next_message_)) throw NoiseError("noise handshake: message written out of turn");
  std::vector<std::uint8_t> out;
  // An upper bound that avoids reallocation. With 16-byte tags it is 112 bytes plus the payload,
  // while the longest message, the second, takes 32 + 48 + 16 = 96 plus the payload.
  out.reserve(2 * (32 + CipherState::kTagSize) + payload.size() + CipherState::kTagSize);
  for (Token token : tokens(next_message_)) {
    if (token == Token::E) {
      if (!ephemeral_) ephemeral_ = X25519Keypair::generate();
      out.insert(out.end(), ephemeral_->public_key.begin(), ephemeral_->public_key.end());
      symmetric_.mix_hash(ephemeral_->public_key);
    } else if (token == Token::S) {
      symmetric_.encrypt_and_hash(static_.public_key, out);
    } else {
      mix_token_dh(token);
    }
  }
  // No key exists yet in the first message, so its payload travels in the clear and without a tag.
  symmetric_.encrypt_and_hash(payload, out);
  ++next_message_;
  return out;
}

std::vector<std::uint8_t> XxHandshake::read_message(std::span<const std::uint8_t> message) {
  // A throw further down leaves next_message_ as it was, but the hash and key may already have
  // moved on, so a failed handshake cannot be resumed with another message.
  if (finished() || writes(next_message_)) throw NoiseError("noise handshake: message read out of turn");
  auto take = [&message](std::size_t n) {
    if (message.size() < n) throw NoiseError("noise handshake message too short");
    auto field = message.first(n);
    message = message.subspan(n);
    return field;
  };
  for (Token token : tokens(next_message_)) {
    if (token == Token::E) {
      X25519Key key{};
      auto field = take(key.size());
      std::copy(field.begin(), field.end(), key.begin());
      remote_ephemeral_ = key;
      symmetric_.mix_hash(key);
    } else if (token == Token::S) {
      const std::size_t size = 32 + (symmetric_.has_key() ? CipherState::kTagSize : 0);
      auto plain = symmetric_.decrypt_and_hash(take(size));
      X25519Key key{};
      std::copy(plain.begin(), plain.end(), key.begin());
      remote_static_ = key;
    } else {
      mix_token_dh(token);
    }
  }
  // The tokens have consumed their fields from the front, so what is left of `message` is the
  // payload.
  auto payload = symmetric_.decrypt_and_hash(message);
  ++next_message_;
  return payload;
}

TransportCiphers XxHandshake::split() const {
  if (!finished()) throw NoiseError("noise handshake: split before the handshake finished");
  auto [initiator_to_responder, responder_to_initiator] = symmetric_.split();
  if (role_ == Role::Initiator) return {initiator_to_responder, responder_to_initiator};
  return {responder_to_initiator, initiator_to_responder};
}

}  // namespace quibex::p2p::noise
