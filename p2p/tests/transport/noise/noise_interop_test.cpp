// The Noise handshake against the JavaScript reference peer over real TCP on 127.0.0.1: after
// multistream-select picks "/noise", we secure the connection, then negotiate over the secure
// channel and read the peer's answers, which only decrypt if both directions are right.

#include "p2p/core/multiaddr.hpp"
#include "p2p/transport/multistream_select.hpp"
#include "p2p/transport/noise/noise_handshake.hpp"
#include "p2p/transport/tcp_stream.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::p2p {
namespace {

using boost::asio::awaitable;
using test::Bytes;

// Reads one multistream-select message ("<uvarint length><text>\n") and returns its text.
awaitable<std::string> read_multistream_message(ByteStream& stream) {
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    Bytes byte(1);
    co_await read_exact(stream, byte);
    length |= static_cast<std::size_t>(byte[0] & 0x7f) << shift;
    if ((byte[0] & 0x80) == 0) break;
  }
  Bytes message(length);
  co_await read_exact(stream, message);
  co_return std::string(message.begin(), message.end());
}

TEST(NoiseInterop, HandshakeWithReferencePeerAndTalkOverTheSecureChannel) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  quibex::testing::ReferencePeer seed;
  const auto address = Multiaddr::parse(seed.addr());
  ASSERT_TRUE(address) << seed.addr();
  ASSERT_TRUE(address->tcp_port() && address->ip_address());
  const auto seed_id = PeerId::parse(seed.peer_id());
  ASSERT_TRUE(seed_id) << seed.peer_id();

  test::run_async(
      [&]() -> awaitable<void> {
        auto connected = co_await tcp_connect({*address->ip_address(), *address->tcp_port()});
        if (!connected) {
          ADD_FAILURE() << "connect: " << connected.error().display();
          co_return;
        }
        std::unique_ptr<ByteStream> tcp = std::move(connected).value();
        const std::vector<std::string> security = {std::string(kNoiseProtocolId)};
        auto chosen = co_await select_one(*tcp, security);
        if (!chosen) {
          ADD_FAILURE() << "multistream-select: " << chosen.error().display();
          co_return;
        }

        auto secured =
            co_await noise_handshake(std::move(tcp), Keypair::generate_ed25519(), noise::Role::Initiator, *seed_id);
        if (!secured) {
          ADD_FAILURE() << secured.error();
          co_return;
        }
        EXPECT_EQ(secured->remote_peer.to_string(), seed.peer_id());
        EXPECT_EQ(PeerId::from_public_key(secured->remote_key), *seed_id);

        // Written by hand rather than through select_one, so that the answer is read as it comes.
        ByteStream& secure = *secured->stream;
        Bytes proposal = encode_multistream_message(kMultistreamProtocol);
        const Bytes yamux = encode_multistream_message("/yamux/1.0.0");
        proposal.insert(proposal.end(), yamux.begin(), yamux.end());
        co_await secure.write_all(proposal);
        EXPECT_EQ(co_await read_multistream_message(secure), std::string(kMultistreamProtocol) + "\n");
        EXPECT_EQ(co_await read_multistream_message(secure), "/yamux/1.0.0\n");
        secure.reset();
      },
      1);
}

}  // namespace
}  // namespace quibex::p2p
