#pragma once
// Turns a raw connection into a secured, multiplexed one: multistream-select "/noise", the
// Noise handshake, multistream-select "/yamux/1.0.0", then a Yamux session. The side that
// dialled proposes and initiates, unless told to act as the listener (a hole punch).

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/transport/yamux/yamux_session.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace quibex::p2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";

enum class UpgradeRole { Initiator, Responder };

struct UpgradedConnection {
  std::unique_ptr<yamux::Session> session;
  PeerId remote_peer;
  PublicKey remote_key;
};

// On failure the raw stream is reset and the text says which step failed and why.
boost::asio::awaitable<Result<UpgradedConnection, std::string>> upgrade_connection(
    std::unique_ptr<ByteStream> raw, Keypair identity, UpgradeRole role, boost::asio::any_io_executor session_executor,
    yamux::Config config);

}  // namespace quibex::p2p
