/*
 * Takes one raw byte stream through a protocol negotiation, a handshake and a second negotiation,
 * each step running over the stream the step before left behind, and ends with a session that owns
 * the secured stream. The single `role` picks the side taken in each step, so the two ends must be
 * given opposite roles. The first step to fail ends the coroutine.
 */
#include "p2p/transport/upgrade.hpp"

#include "p2p/transport/multistream_select.hpp"
#include "p2p/transport/noise/noise_handshake.hpp"

#include <array>

namespace quibex::p2p {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<std::string, NegotiationError>> agree_on(ByteStream& stream, std::string_view protocol,
                                                                UpgradeRole role) {
  // Kept in the coroutine frame, so the list is still there while the negotiation below is
  // suspended.
  const std::array<std::string, 1> offered{std::string(protocol)};
  if (role == UpgradeRole::Initiator) {
    auto chosen = co_await select_one(stream, offered);
    co_return chosen;
  }
  auto chosen = co_await negotiate(stream, offered);
  co_return chosen;
}

}  // namespace

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it
// inlines this frame, and warns about a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<UpgradedConnection, std::string>> upgrade_connection(std::unique_ptr<ByteStream> raw,
                                                                            Keypair identity, UpgradeRole role,
                                                                            asio::any_io_executor session_executor,
                                                                            yamux::Config config) {
  auto security = co_await agree_on(*raw, kNoiseProtocolId, role);
  if (!security) {
    raw->reset();
    co_return fail("security negotiation failed: " + security.error().display());
  }
  const auto noise_role = role == UpgradeRole::Initiator ? noise::Role::Initiator : noise::Role::Responder;
  // Ownership of `raw` goes to the handshake, so the failure branch below has no stream left to
  // reset.
  auto secured = co_await noise_handshake(std::move(raw), std::move(identity), noise_role, std::nullopt);
  if (!secured) co_return fail("noise handshake failed: " + secured.error());
  auto channel = std::move(*secured);

  auto muxer = co_await agree_on(*channel.stream, kYamuxProtocolId, role);
  if (!muxer) {
    channel.stream->reset();
    co_return fail("multiplexer negotiation failed: " + muxer.error().display());
  }
  // The role decides stream id parity: a client opens 1, 3, 5 and a server 2, 4, 6. Two ends with
  // the same role would reject each other's SYNs.
  const auto mux_role = role == UpgradeRole::Initiator ? yamux::Role::Client : yamux::Role::Server;
  UpgradedConnection upgraded{
      std::make_unique<yamux::Session>(std::move(channel.stream), mux_role, std::move(session_executor), config),
      std::move(channel.remote_peer), std::move(channel.remote_key)};
  co_return upgraded;
}
#pragma GCC diagnostic pop

}  // namespace quibex::p2p
