#pragma once
// Securing a connection with libp2p's Noise: the XX handshake over 2-byte length-prefixed
// messages, each side proving its peer id by signing its static Noise key, then a secure
// ByteStream over the insecure one.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/transport/noise/xx_handshake.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quibex::p2p {

// The protocol id that multistream-select negotiates before the handshake.
inline constexpr std::string_view kNoiseProtocolId = "/noise";

struct SecureChannel {
  std::unique_ptr<ByteStream> stream;
  PeerId remote_peer;
  PublicKey remote_key;
};

// Runs the handshake as `role` with `identity` as this side's libp2p identity. When
// `expected_remote` is given (the dialer learnt it from a /p2p/ address component), a remote
// with another peer id is refused. On failure the insecure stream is reset and the error
// text says why.
boost::asio::awaitable<Result<SecureChannel, std::string>> noise_handshake(std::unique_ptr<ByteStream> insecure,
                                                                           Keypair identity, noise::Role role,
                                                                           std::optional<PeerId> expected_remote);

}  // namespace quibex::p2p
