// Identify messages over a stream: what one side writes the other reads back whole, limits
// and malformed input fail with the right kind of error, and undecodable addresses are
// skipped rather than failing the whole message.

#include "p2p/core/io_error.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/core/varint.hpp"
#include "p2p/proto/identify.pb.h"
#include "p2p/protocols/identify/identify_codec.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quibex::p2p::identify {
namespace {

using boost::asio::awaitable;
using test::Bytes;
using test::addr;

// Each call generates a new key pair, so two calls give infos with different public keys. A test
// that compares against what it sent has to keep its own copy.
Info sample_info() {
  Info info;
  info.public_key = Keypair::generate_ed25519().public_key().encode_protobuf();
  info.protocol_version = "/quibex/1.0.0";
  info.agent_version = "quibex-p2p/0.1.0";
  info.listen_addrs = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/tcp/4002")};
  info.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  info.observed_addr = addr("/ip4/10.0.0.7/tcp/52011");
  return info;
}

// The stream's bytes as the reader gets them, after which the writer closes its side.
struct ReadOutcome {
  // One of the two is set after a read: the update when read_info returned, the error when it
  // threw an IoException.
  std::optional<InfoUpdate> update;
  std::optional<IoError> error;
};

// The whole input is written and the write side closed before reading starts, so the pipe has to
// hold all of it with no reader draining it; the longest input here is a little over 8 KiB.
// Closing matters as well, because the reader takes the end of the stream as the end of the
// answer. Exceptions other than IoException are not caught here.
ReadOutcome read_from(Bytes wire) {
  ReadOutcome outcome;
  test::run_async([&]() -> awaitable<void> {
    auto [writer, reader] = make_memory_pipe();
    co_await writer->write_all(wire);
    co_await writer->close_write();
    try {
      outcome.update = co_await read_info(*reader);
    } catch (const IoException& e) {
      outcome.error = e.error();
    }
  });
  return outcome;
}

// Prefixes the body with its length as a varint, so the three bytes 'k', 'e', 'y' become 0x03 'k'
// 'e' 'y'. Tests use it to frame bodies they built by hand, where frame_message would start from
// an Info.
Bytes framed_body(const Bytes& body) {
  Bytes out = encode_varint(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes serialized(const pb::Identify& message) {
  const auto text = message.SerializeAsString();
  return Bytes(text.begin(), text.end());
}

TEST(IdentifyCodec, WhatOneSideWritesTheOtherReadsBack) {
  for (const bool with_observed : {true, false}) {
    SCOPED_TRACE(with_observed ? "with observed address" : "without observed address");
    Info sent = sample_info();
    if (!with_observed) sent.observed_addr.reset();
    const auto outcome = read_from(frame_message(sent));
    // GoogleTest evaluates the streamed text only when the assertion fails, so the error is
    // dereferenced only when there is no update and it is set.
    ASSERT_TRUE(outcome.update) << outcome.error->debug();
    // An update holds optional fields, so it is applied to an empty Info to get something that
    // compares with what was sent.
    EXPECT_EQ(outcome.update->applied_to(Info{}), sent);
    EXPECT_EQ(outcome.update->observed_addr.has_value(), with_observed);
  }
}

// An info whose body is exactly `size` bytes: the protocol version is padded until it fits.
Info info_of_size(std::size_t size) {
  Info info = sample_info();
  for (;;) {
    const auto body = encode_message(info);
    if (body.size() == size) return info;
    // One correction may not be enough, because the version's own length prefix grows with it.
    // Going from 13 bytes to several thousand turns that prefix from one byte into two, so the
    // first pass lands one byte over, the second removes one 'v' and the third returns. The
    // difference can thus be negative and needs signed arithmetic. The size must leave room for
    // the other fields, or the new length would wrap around.
    const auto difference = static_cast<std::ptrdiff_t>(size) - static_cast<std::ptrdiff_t>(body.size());
    info.protocol_version.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(info.protocol_version.size()) + difference), 'v');
  }
}

TEST(IdentifyCodec, MessagesUpToTheLimitAreTakenAndLargerOnesRefused) {
  const Info largest = info_of_size(kMaxMessageSize);
  const auto at_limit = read_from(frame_message(largest));
  ASSERT_TRUE(at_limit.update) << at_limit.error->debug();
  EXPECT_EQ(at_limit.update->applied_to(Info{}), largest);

  // Only the body counts towards the limit, not its length prefix. frame_message runs outside the
  // try block in read_from, so the refusal has to come from the reading side.
  const auto over = read_from(frame_message(info_of_size(kMaxMessageSize + 1)));
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->kind, IoErrorKind::InvalidData);
  EXPECT_EQ(over.error->display(), "identify message too large: 8193 > 8192");
}

TEST(IdentifyCodec, MalformedStreamsFail) {
  // A zero byte is a complete frame with an empty body, so this is one message more than the
  // reader accepts.
  Bytes nine_empty_messages(kMaxMessages + 1, 0x00);
  struct Case {
    const char* name;
    Bytes wire;
    IoErrorKind kind;
    // Null where only the kind of error is checked.
    const char* text;
  };
  // In the second case 0x80 says another length byte follows, but none does. In the third the
  // length is 10 and only 3 body bytes arrive. In the fourth 0x81 0x00 spells the value 1 in two
  // bytes where one is enough.
  const std::vector<Case> cases = {
      {"closed before any message", {}, IoErrorKind::UnexpectedEof, "stream closed before an identify message"},
      {"closed inside the length", {0x80}, IoErrorKind::UnexpectedEof, nullptr},
      {"closed inside the body", {0x0a, 0x0a, 0x03, 'a'}, IoErrorKind::UnexpectedEof, nullptr},
      {"length not minimal", {0x81, 0x00}, IoErrorKind::InvalidData, "invalid identify message length"},
      // Field 1 (bytes) claims 5 bytes where the body has 1.
      {"body not protobuf", {0x03, 0x0a, 0x05, 'x'}, IoErrorKind::InvalidData, "invalid identify message"},
      {"too many messages", nine_empty_messages, IoErrorKind::InvalidData, "too many identify messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = read_from(c.wire);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, c.kind);
    if (c.text != nullptr) {
      EXPECT_EQ(outcome.error->display(), c.text);
    }
  }
}

TEST(IdentifyCodec, UndecodableAddressesAreSkipped) {
  pb::Identify message;
  message.set_publickey("key");
  const auto first = addr("/ip4/127.0.0.1/tcp/1").to_bytes();
  const auto second = addr("/ip4/127.0.0.2/tcp/2").to_bytes();
  message.add_listenaddrs(std::string(first.begin(), first.end()));
  message.add_listenaddrs("\xff\xff\xff garbage");
  // A good address after the bad one shows that decoding carries on past it rather than stopping
  // there.
  message.add_listenaddrs(std::string(second.begin(), second.end()));
  message.set_observedaddr("\x04\x7f");  // ip4 cut short

  const auto update = decode_message(serialized(message));
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(update->listen_addrs);
  EXPECT_EQ(*update->listen_addrs, (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/1"), addr("/ip4/127.0.0.2/tcp/2")}));
  // With its only value undecodable, the observed address reads as not sent, while the message as
  // a whole still succeeds.
  EXPECT_FALSE(update->observed_addr);
  EXPECT_EQ(update->public_key, Bytes({'k', 'e', 'y'}));
}

TEST(IdentifyCodec, AnAnswerSplitIntoSeveralMessagesIsMerged) {
  pb::Identify head;
  head.set_publickey("key");
  head.set_agentversion("old agent");
  head.add_protocols("/a");
  pb::Identify tail;
  tail.set_agentversion("agent");
  tail.add_protocols("/b");
  // Two frames back to back on one stream, which the reader takes until the writer closes.
  Bytes wire = framed_body(serialized(head));
  const Bytes more = framed_body(serialized(tail));
  wire.insert(wire.end(), more.begin(), more.end());

  const auto outcome = read_from(wire);
  ASSERT_TRUE(outcome.update) << outcome.error->debug();
  // Fields merge as in protobuf: repeated ones are appended in order, a later single value
  // replaces an earlier one, and the key survives because the tail does not carry it.
  EXPECT_EQ(outcome.update->protocols, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(outcome.update->agent_version, "agent");
  EXPECT_EQ(outcome.update->public_key, Bytes({'k', 'e', 'y'}));
  // Fields that neither message carried stay unset rather than becoming empty, so applying the
  // update would leave the old values alone.
  EXPECT_FALSE(outcome.update->protocol_version);
  EXPECT_FALSE(outcome.update->listen_addrs);
}

TEST(IdentifyInfo, AnUpdateReplacesOnlyTheFieldsItCarries) {
  const Info before = sample_info();
  InfoUpdate push;
  push.listen_addrs = std::vector<Multiaddr>{addr("/ip4/192.0.2.1/tcp/9")};
  push.agent_version = "new agent";
  const Info after = push.applied_to(before);

  Info expected = before;
  expected.listen_addrs = {addr("/ip4/192.0.2.1/tcp/9")};
  expected.agent_version = "new agent";
  EXPECT_EQ(after, expected);

  // A list that was sent but held nothing usable still replaces the old one.
  InfoUpdate emptied;
  emptied.protocols = std::vector<std::string>{};
  EXPECT_TRUE(emptied.applied_to(before).protocols.empty());
  // The unset address list keeps its old value, in contrast to the protocols, which were set to an
  // empty list.
  EXPECT_EQ(emptied.applied_to(before).listen_addrs, before.listen_addrs);
}

}  // namespace
}  // namespace quibex::p2p::identify
