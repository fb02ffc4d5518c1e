// Kademlia messages: what is encoded decodes back, a message without a type is a PUT_VALUE,
// unknown types and oversized or truncated frames are refused, and the debug forms of query
// results read as log lines and error texts need them.

#include "p2p/core/io_error.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/core/varint.hpp"
#include "p2p/proto/kad.pb.h"
#include "p2p/protocols/kad/kad_event.hpp"
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::p2p::kad {
namespace {

namespace asio = boost::asio;
using test::addr;
using test::bytes_of;
using test::random_peer;

// Checks the Kademlia message codec, its framing on a stream, the debug text of results and the
// quorum arithmetic, all without a network. raw serialises a protobuf message directly, which lets
// tests feed decode_message input with a missing or unknown type or with broken peers. The framing
// test writes to one end of a memory pipe and reads from the other. Refusals show up in two ways:
// decode_message returns an empty result, while read_message throws an IoException whose kind is
// compared.
std::vector<std::uint8_t> raw(const pb::kad::Message& message) {
  const auto text = message.SerializeAsString();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(KadMessage, RoundTripsEveryField) {
  // The key, a record and both peer lists are filled together, whatever the type, so one pass
  // covers them all.
  Message message;
  message.type = MessageType::GetProviders;
  message.key = Key::from_text("chunk:ab");
  message.record = Record{Key::from_text("chunk:ab"), bytes_of("value"), std::nullopt, std::nullopt};
  message.closer_peers = {KadPeer{random_peer(), {addr("/ip4/127.0.0.1/tcp/4001")}, ConnectionType::Connected}};
  // One peer has no addresses and the next has two and leaves its connection type at the default.
  // Both shapes must come back equal and in the same order.
  message.provider_peers = {KadPeer{random_peer(), {}, ConnectionType::CanConnect},
                            KadPeer{random_peer(), {addr("/ip6/::1/tcp/9"), addr("/ip4/10.0.0.1/tcp/5")}}};
  auto decoded = decode_message(encode_message(message));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->type, MessageType::GetProviders);
  EXPECT_EQ(decoded->key, message.key);
  ASSERT_TRUE(decoded->record.has_value());
  EXPECT_EQ(decoded->record->key, message.record->key);
  EXPECT_EQ(decoded->record->value, message.record->value);
  EXPECT_EQ(decoded->closer_peers, message.closer_peers);
  EXPECT_EQ(decoded->provider_peers, message.provider_peers);
}

TEST(KadMessage, MissingTypeIsPutValueAndUnknownTypeIsRefused) {
  pb::kad::Message untyped;
  untyped.set_key("manifest:abc");
  untyped.mutable_record()->set_key("manifest:abc");
  untyped.mutable_record()->set_value("v");
  // The record also carries a received time, to show that its presence does not stop the decoding.
  untyped.mutable_record()->set_timereceived("2026-01-01T00:00:00Z");
  auto decoded = decode_message(raw(untyped));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->type, MessageType::PutValue);
  ASSERT_TRUE(decoded->record.has_value());
  EXPECT_EQ(decoded->record->value, bytes_of("v"));

  pb::kad::Message unknown;
  // The protobuf layer accepts this number, so the refusal has to come from decode_message's own
  // check of the type.
  unknown.set_type(9);
  EXPECT_FALSE(decode_message(raw(unknown)).has_value());
  // Each FF byte has its continuation bit set, so the first varint never ends and the protobuf
  // parse itself fails.
  EXPECT_FALSE(decode_message(bytes_of("\xff\xff\xff")).has_value());
}

TEST(KadMessage, PeersWithUndecodableIdsAndAddressesAreSkipped) {
  const auto good = random_peer();
  pb::kad::Message message;
  message.set_type(4);
  auto* bad = message.add_closerpeers();
  // A peer whose id cannot be decoded is dropped whole, without failing the message: two peers go
  // in and one comes out.
  bad->set_id("not a multihash");
  auto* ok = message.add_closerpeers();
  ok->set_id(std::string(good.bytes().begin(), good.bytes().end()));
  // The broken address stands before the good one, so the decoder has to skip it and carry on, not
  // stop there.
  ok->add_addrs("\x01\x02");
  const auto bytes = addr("/ip4/127.0.0.1/tcp/7").to_bytes();
  ok->add_addrs(std::string(bytes.begin(), bytes.end()));
  auto decoded = decode_message(raw(message));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->closer_peers.size(), 1u);
  EXPECT_EQ(decoded->closer_peers[0].id, good);
  EXPECT_EQ(decoded->closer_peers[0].addresses, std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/7")});
}

TEST(KadMessage, FramesOverAStreamAndRefusesOversizedOnes) {
  test::run_async([]() -> asio::awaitable<void> {
    auto [a, b] = make_memory_pipe();
    Message message;
    message.type = MessageType::PutValue;
    message.key = Key::from_text("manifest:big");
    // A body of just over 70,000 bytes needs a three-byte length prefix. It fits the first
    // reader's limit of 262,144 bytes and exceeds the second reader's 1,024.
    message.record = Record{message.key, test::pattern(70'000, 3), std::nullopt, std::nullopt};
    // The write is awaited to its end before anything reads, so the pipe has to hold the whole
    // frame.
    co_await write_message(*a, message);
    auto read = co_await read_message(*b, 256 * 1024);
    EXPECT_EQ(read.record->value, message.record->value);

    co_await write_message(*a, message);
    // Stays empty if no exception is thrown, so a read that wrongly succeeds fails the comparison.
    std::optional<IoErrorKind> kind;
    try {
      (void)co_await read_message(*b, 1024);
    } catch (const IoException& e) {
      kind = e.error().kind;
    }
    EXPECT_EQ(kind, IoErrorKind::InvalidData);

    // The stream ends inside the length prefix.
    auto [c, d] = make_memory_pipe();
    // The byte 80 has its continuation bit set and announces another length byte, but the stream
    // is closed right after it. A new pipe is used because bytes of the refused frame may still
    // lie in the first.
    const std::vector<std::uint8_t> partial{0x80};
    co_await c->write_all(partial);
    co_await c->close_write();
    // Cleared so that the kind left from the oversized frame is not taken for the outcome of this
    // read.
    kind.reset();
    try {
      (void)co_await read_message(*d, 1024);
    } catch (const IoException& e) {
      kind = e.error().kind;
    }
    EXPECT_EQ(kind, IoErrorKind::UnexpectedEof);
  });
}

TEST(KadDebugForms, ReadAsTheStackShowsThem) {
  // A fixed id, unlike the random ones above, so the expected text is the same in each run.
  const auto peer = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").value();
  const std::string shown = "PeerId(\"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA\")";
  const Key manifest = Key::from_text("manifest:abc");
  const Key chunk = Key::from_text("chunk:ab");
  const Record record{Key::from_text("k"), {1, 200}, std::nullopt, std::nullopt};
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Keys print as byte strings: printable characters stay, a quote or backslash gets a backslash,
  // and 00, 7F and FF become \x escapes. Record values print as decimal lists, so {1, 200} reads
  // [1, 200]. Wrapping a result in QueryResult adds the query's name and Ok or Err around the same
  // inner text.
  const std::vector<Case> cases = {
      {debug(QueryId{3}), "QueryId(3)"},
      {debug(Key(std::vector<std::uint8_t>{'a', 0x00, '"', '\\', 0x7f, 0xff})), "Key(b\"a\\x00\\\"\\\\\\x7f\\xff\")"},
      {debug(PutRecordError(PutRecordQuorumFailed{manifest, {}, 11})),
       "QuorumFailed { key: Key(b\"manifest:abc\"), success: [], quorum: 11 }"},
      {debug(PutRecordError(PutRecordTimeout{manifest, {peer, peer}, 1})),
       "Timeout { key: Key(b\"manifest:abc\"), success: [" + shown + ", " + shown + "], quorum: 1 }"},
      {debug(GetProvidersTimeout{chunk, {}}), "Timeout { key: Key(b\"chunk:ab\"), closest_peers: [] }"},
      {debug(GetRecordError(GetRecordTimeout{manifest})), "Timeout { key: Key(b\"manifest:abc\") }"},
      {debug(GetRecordError(GetRecordNotFound{manifest, {peer}})),
       "NotFound { key: Key(b\"manifest:abc\"), closest_peers: [" + shown + "] }"},
      {debug(GetRecordError(GetRecordQuorumFailed{manifest, {PeerRecord{peer, record}}, 2})),
       "QuorumFailed { key: Key(b\"manifest:abc\"), records: [PeerRecord { peer: Some(" + shown +
           "), record: Record { key: Key(b\"k\"), value: [1, 200], publisher: None, expires: None } }], quorum: 2 }"},
      {debug(AddProviderOk{chunk}), "AddProviderOk { key: Key(b\"chunk:ab\") }"},
      {debug(AddProviderTimeout{chunk}), "Timeout { key: Key(b\"chunk:ab\") }"},
      {debug(GetProvidersOk(FoundProviders{chunk, {peer}})),
       "FoundProviders { key: Key(b\"chunk:ab\"), providers: [" + shown + "] }"},
      {debug(QueryResult(PutRecordResult{fail(PutRecordError(PutRecordQuorumFailed{manifest, {}, 11}))})),
       "PutRecord(Err(QuorumFailed { key: Key(b\"manifest:abc\"), success: [], quorum: 11 }))"},
      {debug(QueryResult(GetRecordResult{GetRecordOk(FinishedWithNoAdditionalRecord{})})),
       "GetRecord(Ok(FinishedWithNoAdditionalRecord))"},
      {debug(QueryResult(StartProvidingResult{AddProviderOk{chunk}})),
       "StartProviding(Ok(AddProviderOk { key: Key(b\"chunk:ab\") }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(KadQuorum, CountsForReplicationFactorTwenty) {
  EXPECT_EQ(Quorum::one().count(20), 1u);
  // More than half of 20: 20 / 2 + 1 = 11, the same figure as in the QuorumFailed texts above.
  EXPECT_EQ(Quorum::majority().count(20), 11u);
  EXPECT_EQ(Quorum::all().count(20), 20u);
  EXPECT_EQ(Quorum::exactly(5).count(20), 5u);
  // A demand above the replication factor is cut down to it, so 50 becomes 20 and the quorum stays
  // reachable.
  EXPECT_EQ(Quorum::exactly(50).count(20), 20u);
}

}  // namespace
}  // namespace quibex::p2p::kad
