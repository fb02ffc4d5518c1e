/*
 * Checks that a Yamux header encodes to twelve big-endian bytes and decodes back to the same
 * value, and that an unknown version or type gives no header.
 */
#include "p2p/transport/yamux/frame.hpp"

#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

namespace quibex::p2p::yamux {
namespace {

using p2p::test::from_hex;

TEST(YamuxFrame, HeaderIsBigEndianTwelveBytes) {
  // SYN and RST together make the flags 0009, and the differing bytes of id and length would show
  // any swap.
  const FrameHeader header{FrameType::WindowUpdate, flag::kSyn | flag::kRst, 0x01020304, 0x0a0b0c0d};
  const auto bytes = encode_header(header);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), from_hex("00 01 0009 01020304 0a0b0c0d"));
  EXPECT_EQ(decode_header(bytes), header);
}

TEST(YamuxFrame, UnknownVersionOrTypeIsRejected) {
  auto bytes = from_hex("00 03 0000 00000000 00000001");  // GoAway, the last known type
  EXPECT_TRUE(decode_header(std::span<const std::uint8_t, kHeaderSize>(bytes.data(), kHeaderSize)).has_value());
  bytes[1] = 4;
  EXPECT_FALSE(decode_header(std::span<const std::uint8_t, kHeaderSize>(bytes.data(), kHeaderSize)).has_value());
  // The type is made valid again, so that only the version can cause the refusal.
  bytes[1] = 0;
  bytes[0] = 1;
  EXPECT_FALSE(decode_header(std::span<const std::uint8_t, kHeaderSize>(bytes.data(), kHeaderSize)).has_value());
}

}  // namespace
}  // namespace quibex::p2p::yamux
