// This node's answers to requests, straight from the handler: what each message type gets,
// that a message without a type stores like PUT_VALUE, that refused records are not echoed,
// and that a peer can announce only itself as a provider.

#include "p2p/core/keys.hpp"
#include "p2p/protocols/kad/kad_server.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

namespace quibex::p2p::kad::detail {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::bytes_of;
using test::random_peer;

// Handler state filled by hand, with no swarm or connection behind it. The local id is set first
// because the store and the table are both built from it. The 30 peers exceed the 20 that an
// answer is expected to carry, so tests can check for exactly 20.
struct PopulatedServer {
  PopulatedServer() : state(Config{}) {
    state.local = random_peer();
    state.store.emplace(*state.local, state.config.store);
    state.table.emplace(*state.local, state.config.replication_factor);
    for (int i = 0; i < 30; ++i) {
      (void)state.table->add(random_peer(), addr("/ip4/127.0.0.1/tcp/" + std::to_string(2000 + i)));
    }
  }
  State state;
};

// Puts the record under the message's own key and gives it neither a peer id nor an expiry, so an
// expiry found in the store later was set while the request was handled.
Message put_message(std::string key, std::size_t size) {
  Message message;
  message.type = MessageType::PutValue;
  message.key = Key::from_text(key);
  message.record = Record{message.key, std::vector<std::uint8_t>(size, 9), std::nullopt, std::nullopt};
  return message;
}

TEST(KadServer, PutValueStoresAndEchoesWithinTheStoreLimits) {
  PopulatedServer server;
  const auto from = random_peer();
  const auto now = Clock::now();
  // 66'560 bytes is 65 * 1024, the largest value accepted here; the 66'561 used further down is
  // one byte over.
  const auto message = put_message("manifest:abc", 66'560);
  auto echo = handle_request(server.state, from, message, now);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->type, MessageType::PutValue);
  EXPECT_EQ(echo->record->value, message.record->value);
  auto stored = server.state.store->get(message.key, now);
  ASSERT_TRUE(stored.has_value());
  // Handler and store are given the same `now`, so the expiry can be compared exactly instead of
  // within a margin.
  EXPECT_EQ(stored->expires, now + 48h);

  // A refusal shows as no answer at all, and the lookup that follows proves nothing was stored on
  // the way.
  EXPECT_FALSE(handle_request(server.state, from, put_message("manifest:big", 66'561), now).has_value());
  EXPECT_FALSE(server.state.store->get(Key::from_text("manifest:big"), now).has_value());
  Message no_record;
  no_record.type = MessageType::PutValue;
  EXPECT_FALSE(handle_request(server.state, from, no_record, now).has_value());
}

TEST(KadServer, MessageWithoutTypeIsStoredAsPutValue) {
  PopulatedServer server;
  // The bytes of a message whose type field is absent: key (2) and record (3) only.
  Message sent = put_message("manifest:untyped", 3);
  auto body = encode_message(sent);
  ASSERT_GE(body.size(), 2u);
  ASSERT_EQ(body[0], 0x08);  // field 1, varint: the type, written first
  // Drops the tag byte and the one-byte type value after it; the remaining fields still form a
  // complete protobuf message.
  body.erase(body.begin(), body.begin() + 2);
  auto decoded = decode_message(body);
  ASSERT_TRUE(decoded.has_value());
  auto echo = handle_request(server.state, random_peer(), *decoded);
  ASSERT_TRUE(echo.has_value());
  EXPECT_TRUE(server.state.store->get(Key::from_text("manifest:untyped")).has_value());
}

TEST(KadServer, GetValueFindNodeAndPingAnswers) {
  PopulatedServer server;
  const auto from = random_peer();
  // The expiry lies an hour ahead so that the record is still live when the requests below read
  // it.
  ASSERT_TRUE(server.state.store->put(Record{Key::from_text("k"), bytes_of("v"), *server.state.local, Clock::now() + 1h})
                  .has_value());
  // The requester itself is never among the closer peers.
  (void)server.state.table->add(from, addr("/ip4/127.0.0.1/tcp/9"));

  // Both types ask for the same stored key, so a difference between the two answers comes from the
  // type alone.
  for (const auto type : {MessageType::GetValue, MessageType::FindNode}) {
    Message request;
    request.type = type;
    request.key = Key::from_text("k");
    auto answer = handle_request(server.state, from, request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, type);
    EXPECT_EQ(answer->closer_peers.size(), 20u);
    for (const auto& peer : answer->closer_peers) {
      EXPECT_NE(peer.id, from);
      EXPECT_FALSE(peer.addresses.empty());
    }
    // FIND_NODE gets peers only, even though the store holds a record under the requested key.
    EXPECT_EQ(answer->record.has_value(), type == MessageType::GetValue);
  }
  Message ping;
  ping.type = MessageType::Ping;
  auto pong = handle_request(server.state, from, ping);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, MessageType::Ping);
}

TEST(KadServer, ProvidersAreTakenOnlyFromThePeerThatNamesItself) {
  PopulatedServer server;
  const auto sender = random_peer();
  const auto other = random_peer();
  const auto key = Key::from_text("chunk:ab");
  Message add;
  add.type = MessageType::AddProvider;
  add.key = key;
  // The sender announces a stranger first and itself second, so accepting the whole list, or just
  // its first entry, would fail the checks below.
  add.provider_peers = {KadPeer{other, {addr("/ip4/127.0.0.1/tcp/1")}, ConnectionType::Connected},
                        KadPeer{sender, {addr("/ip4/127.0.0.1/tcp/2")}, ConnectionType::Connected}};
  EXPECT_FALSE(handle_request(server.state, sender, add).has_value());  // no answer to ADD_PROVIDER

  Message get;
  get.type = MessageType::GetProviders;
  get.key = key;
  auto answer = handle_request(server.state, random_peer(), get);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->provider_peers.size(), 1u);
  EXPECT_EQ(answer->provider_peers[0].id, sender);
  // The sender was never added to the routing table, so this address can only come from its own
  // announcement.
  EXPECT_EQ(answer->provider_peers[0].addresses, std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/2")});
  EXPECT_EQ(answer->closer_peers.size(), 20u);
}

}  // namespace
}  // namespace quibex::p2p::kad::detail
