// DCUtR messages: the HolePunch wire form, and what a reader refuses.

#include "p2p/core/io_error.hpp"
#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/proto/dcutr.pb.h"
#include "p2p/protocols/dcutr/dcutr_codec.hpp"
#include "p2p/tests/protocols/autonat/fake_swarm_context.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

namespace quibex::p2p::dcutr {
namespace {

namespace asio = boost::asio;
using test::addr;

// The encoded body is parsed with the generated protobuf class as well as with decode_message,
// because a codec that wrote and read the same wrong type code would still pass a plain round
// trip.
TEST(DcutrCodec, MessagesRoundTripWithTheirPublishedTypeCodes) {
  const HolePunch connect{HolePunch::Type::Connect, {addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip6/2606:4700::1/udp/1/quic-v1")}};
  const HolePunch sync{HolePunch::Type::Sync, {}};
  for (const auto& [message, code] : {std::pair{connect, 100}, std::pair{sync, 300}}) {
    const auto body = encode_message(message);
    pb::dcutr::HolePunch wire;
    ASSERT_TRUE(wire.ParseFromArray(body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(static_cast<int>(wire.type()), code);
    // The loop below indexes message.addresses by the wire's count, so a mismatch has to stop the
    // test here.
    ASSERT_EQ(wire.obsaddrs_size(), static_cast<int>(message.addresses.size()));
    for (int i = 0; i < wire.obsaddrs_size(); ++i) EXPECT_EQ(as_bytes(wire.obsaddrs(i)), message.addresses[i].to_bytes());
    auto decoded = decode_message(body);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, message);
  }
}

TEST(DcutrCodec, MessagesWithoutAKnownTypeAreRefusedAndBadAddressesSkipped) {
  // type 7 is no HolePunch type; without a type at all the required field is missing.
  const std::vector<std::uint8_t> unknown_type{0x08, 0x07};
  const std::vector<std::uint8_t> no_type{0x12, 0x00};
  const std::vector<std::uint8_t> garbage{0xff, 0xff};
  for (const auto& body : {unknown_type, no_type, garbage}) EXPECT_FALSE(decode_message(body));

  // An unparseable address is dropped on its own: the message still decodes and keeps the good
  // address beside it.
  pb::dcutr::HolePunch wire;
  wire.set_type(pb::dcutr::HolePunch::CONNECT);
  wire.add_obsaddrs("\xff\xff not an address");
  wire.add_obsaddrs(as_string(addr("/ip4/1.2.3.4/tcp/1").to_bytes()));
  auto decoded = decode_message(as_bytes(wire.SerializeAsString()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->addresses, std::vector<Multiaddr>{addr("/ip4/1.2.3.4/tcp/1")});
}

TEST(DcutrCodec, AReaderRefusesTheWrongTypeAndAnEarlyEnd) {
  test::run_async([]() -> asio::awaitable<void> {
    auto pipe = make_memory_pipe();
    auto& ours = pipe.first;
    auto& theirs = pipe.second;
    const HolePunch sync{HolePunch::Type::Sync, {}};
    const auto framed = frame_length_prefixed(encode_message(sync));
    co_await theirs->write_all(framed);
    // Ends the stream after the single frame, so that the second read below meets the end instead
    // of waiting for more.
    co_await theirs->close_write();
    // Starts empty, so a read that throws nothing also fails the comparison below.
    std::optional<IoErrorKind> wrong_type;
    try {
      co_await read_message(*ours, HolePunch::Type::Connect);
    } catch (const IoException& e) {
      wrong_type = e.error().kind;
    }
    EXPECT_EQ(wrong_type, IoErrorKind::InvalidData);
    std::optional<IoErrorKind> ended;
    try {
      // Asks for CONNECT again and expects a different error. The refused SYNC was consumed whole
      // by the first read; had it stayed in the stream, this read would report InvalidData once
      // more.
      co_await read_message(*ours, HolePunch::Type::Connect);
    } catch (const IoException& e) {
      ended = e.error().kind;
    }
    EXPECT_EQ(ended, IoErrorKind::UnexpectedEof);
  });
}

}  // namespace
}  // namespace quibex::p2p::dcutr
