// RPC frames: round trips of every part, and the limits a reader enforces.

#include "p2p/protocols/gossipsub/gossipsub_codec.hpp"

#include <gtest/gtest.h>

#include "p2p/core/io_error.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/core/varint.hpp"
#include "p2p/tests/transport/run_async.hpp"

namespace quibex::p2p::gossipsub {
namespace {

namespace asio = boost::asio;
using test::bytes_of;
using test::run_async;

// Fills every part of an RPC and, where a part has variants, takes both: subscribe and
// unsubscribe, a message with and without a key, data and no data, a prune with and without a
// back-off.
Rpc full_rpc() {
  const auto key = Keypair::generate_ed25519();
  Rpc rpc;
  rpc.subscriptions = {{true, "quibex-files"}, {false, "quibex-stats"}};
  rpc.messages.push_back(sign_message(key, 9, "quibex-files", bytes_of("one")));
  auto keyed = sign_message(key, 10, "quibex-chunk-req", {});
  // Set after signing, which is harmless because the signature does not cover the key field.
  keyed.key = key.public_key().encode_protobuf();
  rpc.messages.push_back(keyed);
  rpc.ihave = {{"quibex-files", {MessageId{bytes_of("a1")}, MessageId{bytes_of("b2")}}}};
  rpc.iwant = {MessageId{bytes_of("c3")}};
  rpc.graft = {"quibex-files"};
  rpc.prune = {{"quibex-stats", 60}, {"quibex-files", std::nullopt}};
  return rpc;
}

TEST(GossipsubCodec, RpcRoundTrips) {
  const auto rpc = full_rpc();
  auto decoded = decode_rpc(encode_rpc(rpc));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, rpc);
  // A message without signature or key keeps them absent.
  Rpc bare;
  // Source and sequence number are absent too, leaving just data and topic. Comparing optionals
  // tells an absent field from an empty one, so a codec that confused the two would fail here.
  bare.messages.push_back(RawMessage{std::nullopt, bytes_of("x"), std::nullopt, "t", std::nullopt, std::nullopt});
  EXPECT_EQ(*decode_rpc(encode_rpc(bare)), bare);
  // 0x0a opens a length-delimited field 1, and 0xff has its continuation bit set, so the length is
  // cut off before it ends.
  EXPECT_FALSE(decode_rpc(bytes_of("\x0a\xff")));
}

TEST(GossipsubCodec, FramesAreReadInTurnUntilTheStreamEnds) {
  run_async([]() -> asio::awaitable<void> {
    auto [writer, reader] = make_memory_pipe();
    const auto rpc = full_rpc();
    Rpc second;
    second.graft = {"x"};
    auto bytes = frame_rpc(rpc);
    const auto more = frame_rpc(second);
    // Both frames go out in one write, so the reader has to stop at the first frame's length;
    // reading further would swallow the start of the second.
    bytes.insert(bytes.end(), more.begin(), more.end());
    co_await writer->write_all(bytes);
    // Closing here puts the end of the stream on a frame boundary, which the third read reports as
    // no value rather than as an exception.
    co_await writer->close_write();

    auto first = co_await read_frame(*reader, 65536);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*decode_rpc(*first), rpc);
    auto next = co_await read_frame(*reader, 65536);
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*decode_rpc(*next), second);
    auto end = co_await read_frame(*reader, 65536);
    EXPECT_FALSE(end.has_value());
  });
}

TEST(GossipsubCodec, ReaderRefusesFramesOverTheLimitAndTruncatedOnes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t limit;
    IoErrorKind kind;
  };
  auto over = encode_varint(101);
  // The body is complete, so the limit is the only reason left to refuse the frame: 101 bytes
  // against 100.
  over.resize(over.size() + 101, 0);
  auto cut = encode_varint(10);
  // The length promises ten bytes and only this one follows.
  cut.push_back(1);
  // The byte 0x80 says that more of the length follows, but the stream ends. Ten 0xff bytes still
  // ask for more, although a 64-bit varint takes ten bytes at most.
  const std::vector<Case> cases = {
      {"one byte over the limit", over, 100, IoErrorKind::InvalidData},
      {"ends inside the body", cut, 100, IoErrorKind::UnexpectedEof},
      {"ends inside the length", {0x80}, 100, IoErrorKind::UnexpectedEof},
      {"overlong length", std::vector<std::uint8_t>(10, 0xff), 100, IoErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      auto [writer, reader] = make_memory_pipe();
      co_await writer->write_all(c.bytes);
      co_await writer->close_write();
      // Stays empty if read_frame returns normally, so an accepted frame or a clean end also fails
      // the comparison below.
      std::optional<IoErrorKind> kind;
      try {
        co_await read_frame(*reader, c.limit);
      } catch (const IoException& e) {
        kind = e.error().kind;
      }
      EXPECT_EQ(kind, c.kind) << c.name;
    });
  }
  // Exactly at the limit is fine.
  run_async([]() -> asio::awaitable<void> {
    auto [writer, reader] = make_memory_pipe();
    auto at = encode_varint(100);
    at.resize(at.size() + 100, 7);
    // The write side stays open here, so the read must complete on the length alone, without
    // waiting for the end of the stream.
    co_await writer->write_all(at);
    auto body = co_await read_frame(*reader, 100);
    CO_ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), 100u);
  });
}

}  // namespace
}  // namespace quibex::p2p::gossipsub
