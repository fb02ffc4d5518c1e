/*
 * Checks both roles of the multistream negotiation, select_one() for the dialer and negotiate()
 * for the listener, and the message encoding they share. Some tests run the two roles against each
 * other over an in-memory pipe; others put hand-made bytes on one end and run a single role on the
 * other. Both functions report failure through a Result whose error carries a kind and, for stream
 * failures, an I/O error. Neither role may read past the last negotiation message, since the bytes
 * behind it belong to the chosen protocol.
 */
#include "p2p/transport/multistream_select.hpp"

#include "p2p/core/memory_pipe.hpp"
#include "p2p/tests/core/test_fixtures.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quibex::p2p {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using test::Bytes;
using test::bytes_of;
using test::from_hex;
using test::run_async;
using Negotiated = Result<std::string, NegotiationError>;
using Protocols = std::vector<std::string>;

Bytes message(std::string_view text) { return encode_multistream_message(text); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Reads exactly `size` bytes, or what arrives before the end of the stream.
awaitable<Bytes> read_up_to(ByteStream& stream, std::size_t size) {
  // The buffer is never larger than what is still wanted, so bytes beyond `size` stay in the
  // stream for the next reader. If fewer arrive and the stream stays open, this waits; callers
  // either ask for an exact count or have the other end close first.
  Bytes out(size);
  std::size_t filled = 0;
  while (filled < size) {
    const std::size_t n = co_await stream.read_some(std::span(out).subspan(filled));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  co_return out;
}

TEST(MultistreamSelect, MessagesHaveTheirLengthPrefixAndNewline) {
  // The length counts the newline but not itself: "na" is 3 bytes with its newline, giving 03 6e
  // 61 0a.
  EXPECT_EQ(message("na"), from_hex("036e610a"));
  EXPECT_EQ(message(kMultistreamProtocol), concat({{0x13}, bytes_of("/multistream/1.0.0\n")}));
  // The prefix takes two bytes from 128 on.
  const Bytes long_one = message(std::string(127, 'a'));
  // 127 characters and the newline make 128, the first length that needs two bytes: 0x80 for the
  // low seven bits with the continuation bit, then 0x01.
  EXPECT_EQ(Bytes(long_one.begin(), long_one.begin() + 2), from_hex("8001"));
  // The limit of 1024 includes the newline, so 1023 characters still fit and 1024 do not. A name
  // with its own newline would be ambiguous on the wire, and an empty one is refused as well.
  EXPECT_EQ(message(std::string(1023, 'a')).size(), 2u + 1024u);
  EXPECT_THROW(message(std::string(1024, 'a')), std::invalid_argument);
  EXPECT_THROW(message("a\nb"), std::invalid_argument);
  EXPECT_THROW(message(""), std::invalid_argument);
}

TEST(MultistreamSelect, DialerFallsBackPastRefusedProtocols) {
  std::optional<Negotiated> dialed, listened;
  const Protocols proposals{"/x/1.0.0", "/y/1.0.0", "/z/1.0.0"};
  const Protocols supported{"/z/1.0.0", "/y/1.0.0"};
  run_async([&]() -> awaitable<void> {
    auto [a, b] = make_memory_pipe();
    // The two sides have to run at the same time, because each waits for the other's messages.
    // "/x/1.0.0" is refused, "/y/1.0.0" is accepted and "/z/1.0.0" is never needed.
    auto [d, l] = co_await (select_one(*a, proposals) && negotiate(*b, supported));
    dialed.emplace(std::move(d));
    listened.emplace(std::move(l));
  });
  ASSERT_TRUE(dialed->has_value()) << dialed->error().display();
  ASSERT_TRUE(listened->has_value()) << listened->error().display();
  // The dialer's order decides, not the listener's.
  EXPECT_EQ(**dialed, "/y/1.0.0");
  EXPECT_EQ(**listened, "/y/1.0.0");
}

TEST(MultistreamSelect, NothingInCommonIsUnsupportedOnBothSides) {
  std::optional<Negotiated> dialed, listened;
  const Protocols proposals{"/x/1.0.0", "/y/1.0.0"};
  const Protocols supported{"/z/1.0.0"};
  run_async([&]() -> awaitable<void> {
    auto pipe = make_memory_pipe();
    auto& a = pipe.first;
    auto& b = pipe.second;
    // The closure is a named local because a lambda coroutine reaches its captures through the
    // closure object, which must outlive the co_await below.
    auto dialer = [&]() -> awaitable<Negotiated> {
      auto outcome = co_await select_one(*a, proposals);
      // Without the reset the listener would go on waiting for another proposal and the joint
      // co_await would not finish.
      a->reset();  // what a dialer does with a stream that found nothing
      co_return outcome;
    };
    auto [d, l] = co_await (dialer() && negotiate(*b, supported));
    dialed.emplace(std::move(d));
    listened.emplace(std::move(l));
  });
  ASSERT_FALSE(dialed->has_value());
  EXPECT_EQ(dialed->error().kind, NegotiationError::Kind::Unsupported);
  EXPECT_EQ(dialed->error().display(), "protocol not supported");
  ASSERT_FALSE(listened->has_value());
  // The listener saw its stream break after it had refused proposals, and that counts as
  // Unsupported. A stream that ends before any proposal is an I/O failure instead, as the
  // EndsBeforeAnyProposal case shows.
  EXPECT_EQ(listened->error().kind, NegotiationError::Kind::Unsupported);
}

TEST(MultistreamSelect, ListenerAnswersAPipelinedProposalAndLeavesTheDataBehindIt) {
  Bytes answer, rest;
  std::optional<Negotiated> listened;
  // Header, two proposals and the chosen protocol's first bytes in one write; "ls" too.
  const Bytes pipelined = concat({message(kMultistreamProtocol), message("ls"), message("/no/1.0.0"),
                                  message("/echo/1.0.0"), bytes_of("payload")});
  const Protocols supported{"/echo/1.0.0"};
  run_async([&]() -> awaitable<void> {
    auto [dialer, listener] = make_memory_pipe();
    co_await dialer->write_all(pipelined);
    listened.emplace(co_await negotiate(*listener, supported));
    // Exactly the 7 bytes of "payload" must still be in the stream; a listener that read ahead
    // into a buffer of its own would have swallowed them.
    rest = co_await read_up_to(*listener, 7);
    // Ends the dialer's read below, which asks for 1000 bytes but can get just 41: the 20-byte
    // header, two 4-byte refusals and the 13-byte echo.
    co_await listener->close_write();
    answer = co_await read_up_to(*dialer, 1000);
  });
  ASSERT_TRUE(listened->has_value()) << listened->error().display();
  EXPECT_EQ(**listened, "/echo/1.0.0");
  EXPECT_EQ(rest, bytes_of("payload"));
  // "ls" gets the same "na" as an unknown protocol.
  EXPECT_EQ(answer, concat({message(kMultistreamProtocol), message("na"), message("na"), message("/echo/1.0.0")}));
}

TEST(MultistreamSelect, DialerSendsHeaderAndFirstProposalInOneWriteAndLeavesTheDataBehind) {
  Bytes first_write, second_proposal, rest;
  std::optional<Negotiated> dialed;
  const Bytes header_and_na = concat({message(kMultistreamProtocol), message("na")});
  const Bytes echo_and_data = concat({message("/b/2"), bytes_of("data")});
  const Protocols proposals{"/a/1", "/b/2"};
  run_async([&]() -> awaitable<void> {
    auto pipe = make_memory_pipe();
    auto& dialer = pipe.first;
    auto& listener = pipe.second;
    // Plays the listener step by step, so that the second proposal is read after the first has
    // been refused. Like any lambda coroutine it needs its closure alive until it finishes.
    auto remote = [&]() -> awaitable<void> {
      std::array<std::uint8_t, 4096> buffer{};
      // The memory pipe hands over one write per read when the buffer is large enough.
      const std::size_t n = co_await listener->read_some(buffer);
      first_write.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      co_await listener->write_all(header_and_na);
      // Asks for exactly 6 bytes, the encoded "/b/2", because the dialer keeps its stream open and
      // a larger request would wait.
      second_proposal = co_await read_up_to(*listener, message("/b/2").size());
      co_await listener->write_all(echo_and_data);
    };
    auto outcome = co_await (select_one(*dialer, proposals) && remote());
    dialed.emplace(std::move(outcome));
    // The echo and "data" arrived in a single write, so this read succeeds only if select_one()
    // stopped right after the echo's newline.
    rest = co_await read_up_to(*dialer, 4);
  });
  EXPECT_EQ(first_write, concat({message(kMultistreamProtocol), message("/a/1")}));
  EXPECT_EQ(second_proposal, message("/b/2"));
  ASSERT_TRUE(dialed->has_value()) << dialed->error().display();
  EXPECT_EQ(**dialed, "/b/2");
  EXPECT_EQ(rest, bytes_of("data"));
}

struct BadInput {
  const char* name;
  Bytes bytes;  // what the remote sends
  NegotiationError::Kind kind;
  // Set when the failure comes from the stream itself; an empty value leaves the error's I/O part
  // unchecked.
  std::optional<IoErrorKind> io;
};

void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

class ListenerRejects : public ::testing::TestWithParam<BadInput> {};

TEST_P(ListenerRejects, MalformedInput) {
  const BadInput& input = GetParam();
  std::optional<Negotiated> listened;
  const Protocols supported{"/p/1"};
  run_async([&]() -> awaitable<void> {
    auto [dialer, listener] = make_memory_pipe();
    co_await dialer->write_all(input.bytes);
    // The close turns input that stops short into an end of stream, so negotiate() fails instead
    // of waiting for the rest.
    co_await dialer->close_write();
    listened.emplace(co_await negotiate(*listener, supported));
  });
  ASSERT_FALSE(listened->has_value());
  EXPECT_EQ(listened->error().kind, input.kind) << listened->error().display();
  if (input.io) {
    ASSERT_TRUE(listened->error().io.has_value());
    EXPECT_EQ(listened->error().io->kind, *input.io);
  }
}

const Bytes kHeader = message(kMultistreamProtocol);
using Kind = NegotiationError::Kind;

// The length bytes are chosen around the limits. 81 08 is 1 + 8 * 128 = 1025, one over the
// maximum. 80 80 01 needs a third byte, which no length up to 1024 does. 83 00 is 3 written in two
// bytes where one is enough, and 00 leaves no room for the newline. In CutInsideMessage the prefix
// promises 5 bytes and 3 arrive, which is an I/O failure and not a protocol violation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerRejects,
    ::testing::Values(
        BadInput{"WrongHeader", message("/multistream/2.0.0"), Kind::ProtocolViolation, {}},
        BadInput{"ProposalBeforeHeader", message("/p/1"), Kind::ProtocolViolation, {}},
        BadInput{"LengthOver1024", concat({kHeader, from_hex("8108"), Bytes(1025, 'a')}), Kind::ProtocolViolation, {}},
        BadInput{"ThreeByteLength", concat({kHeader, from_hex("808001")}), Kind::ProtocolViolation, {}},
        BadInput{"NonMinimalLength", concat({kHeader, from_hex("8300"), bytes_of("na\n")}), Kind::ProtocolViolation, {}},
        BadInput{"EmptyMessage", concat({kHeader, from_hex("00")}), Kind::ProtocolViolation, {}},
        BadInput{"NoNewline", concat({kHeader, from_hex("04"), bytes_of("/p/1")}), Kind::ProtocolViolation, {}},
        BadInput{"NewlineInside", concat({kHeader, from_hex("05"), bytes_of("/p\n1\n")}), Kind::ProtocolViolation, {}},
        BadInput{"CutInsideMessage", concat({kHeader, from_hex("05"), bytes_of("/p/")}), Kind::Io,
                 IoErrorKind::UnexpectedEof},
        BadInput{"EndsBeforeAnyProposal", kHeader, Kind::Io, IoErrorKind::UnexpectedEof}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MultistreamSelect, ListenerTakesAMessageOfExactly1024Bytes) {
  // With its newline this makes 1024 bytes, the longest message allowed. It has to be refused with
  // "na" like any unknown name, leaving the negotiation able to go on to "/p/1".
  const std::string longest(1023, 'q');
  Bytes answer;
  std::optional<Negotiated> listened;
  const Bytes sent = concat({kHeader, message(longest), message("/p/1")});
  const Protocols supported{"/p/1"};
  run_async([&]() -> awaitable<void> {
    auto [dialer, listener] = make_memory_pipe();
    co_await dialer->write_all(sent);
    listened.emplace(co_await negotiate(*listener, supported));
    // 20 bytes of header, 4 of "na" and 6 of "/p/1". The listener has not closed its side, so
    // asking for more would wait.
    answer = co_await read_up_to(*dialer, kHeader.size() + 4 + 6);
  });
  ASSERT_TRUE(listened->has_value()) << listened->error().display();
  EXPECT_EQ(answer, concat({kHeader, message("na"), message("/p/1")}));
}

TEST(MultistreamSelect, DialerRejectsAnAnswerThatIsNeitherEchoNorNa) {
  const std::vector<Bytes> answers = {
      concat({kHeader, message("/other/1")}),  // echoes something it was not offered
      concat({message("na"), message("/a/1")}),  // no header first
      concat({kHeader, Bytes{0x05, 'n', 'a', '!', '!', '!'}}),  // no newline
  };
  const Protocols proposals{"/a/1"};
  // The replies are queued before select_one() starts, so one coroutine can play both ends in
  // turn.
  for (const auto& reply : answers) {
    std::optional<Negotiated> dialed;
    run_async([&]() -> awaitable<void> {
      auto [dialer, listener] = make_memory_pipe();
      co_await listener->write_all(reply);
      dialed.emplace(co_await select_one(*dialer, proposals));
    });
    ASSERT_FALSE(dialed->has_value());
    EXPECT_EQ(dialed->error().kind, Kind::ProtocolViolation) << dialed->error().display();
  }
}

TEST(MultistreamSelect, DialerReportsAStreamThatEndsAsAnIoFailure) {
  std::optional<Negotiated> dialed;
  const Protocols proposals{"/a/1"};
  run_async([&]() -> awaitable<void> {
    auto [dialer, listener] = make_memory_pipe();
    co_await listener->write_all(kHeader);
    // The header is valid but the proposal is never answered. That must not pass for a refusal, so
    // the expected kind is Io and not Unsupported.
    co_await listener->close_write();
    dialed.emplace(co_await select_one(*dialer, proposals));
  });
  ASSERT_FALSE(dialed->has_value());
  EXPECT_EQ(dialed->error().kind, Kind::Io);
  ASSERT_TRUE(dialed->error().io.has_value());
  EXPECT_EQ(dialed->error().io->kind, IoErrorKind::UnexpectedEof);
}

TEST(MultistreamSelect, DialerRefusesProtocolNamesItCannotSend) {
  std::optional<Negotiated> dialed;
  Bytes sent;
  // The bad name comes second on purpose: the names have to be checked before the first byte is
  // written. A check made name by name would already have sent the header and "/a/1", and `sent`
  // would not be empty.
  const Protocols proposals{"/a/1", "bad\nname"};
  run_async([&]() -> awaitable<void> {
    auto [dialer, listener] = make_memory_pipe();
    dialed.emplace(co_await select_one(*dialer, proposals));
    // Lets the read below end at once when nothing was sent, instead of waiting for 100 bytes.
    co_await dialer->close_write();
    sent = co_await read_up_to(*listener, 100);
  });
  ASSERT_FALSE(dialed->has_value());
  EXPECT_EQ(dialed->error().kind, Kind::Io);
  EXPECT_EQ(dialed->error().io->kind, IoErrorKind::InvalidInput);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace quibex::p2p
