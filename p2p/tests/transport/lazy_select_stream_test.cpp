/*
 * Drives a LazySelectStream over one end of an in-memory pipe while the test plays the listener by
 * hand on the other end, writing raw multistream messages. The dialer's proposal has to go out
 * with its first write or first read, and the listener's answer is checked later, when the dialer
 * reads or when a write fails. Expected byte strings are built with msg() and joined(), and
 * results are copied out of the coroutine to be checked after run_async() returns, because gtest's
 * ASSERT macros contain a plain return, which a coroutine does not allow.
 */
#include "p2p/transport/lazy_select_stream.hpp"

#include "p2p/core/memory_pipe.hpp"
#include "p2p/tests/core/test_fixtures.hpp"
#include "p2p/tests/transport/run_async.hpp"
#include "p2p/transport/multistream_select.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quibex::p2p::lazy_select_test {
namespace {

using boost::asio::awaitable;
using test::Bytes;
using test::bytes_of;
using test::run_async;

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes msg(std::string_view text) { return encode_multistream_message(text); }

// Everything the other end sends until it closes its sending side.
awaitable<Bytes> read_to_end(ByteStream& stream) {
  Bytes out;
  Bytes buffer(512);
  for (;;) {
    const std::size_t n = co_await stream.read_some(buffer);
    if (n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// The first write is expected to hold 20 bytes of header, 10 of proposal ("/chunk/1" plus its
// length byte and newline) and 7 of request, 37 in all.
TEST(LazySelect, ProposalAndRequestLeaveTogetherBeforeTheListenerAnswers) {
  Bytes first_write, sent, reply;
  // Built outside the coroutine: GCC 12 cannot keep an initializer list across a suspension.
  const Bytes answer = joined({msg(kMultistreamProtocol), msg("/chunk/1"), bytes_of("response")});
  run_async([&]() -> awaitable<void> {
    auto [dialer, listener] = make_memory_pipe();
    LazySelectStream lazy(std::move(dialer), "/chunk/1");
    // The listener has not written a byte: an eager dialer would still wait for its header.
    co_await lazy.write_all(bytes_of("request"));
    // Closing here lets read_to_end() on the listener finish; it loops until a read returns 0 and
    // would otherwise wait for more. It also shows that the reading direction survives the
    // dialer's own close.
    co_await lazy.close_write();
    Bytes buffer(4096);
    // The memory pipe hands over one write per read when the buffer is large enough.
    const std::size_t n = co_await listener->read_some(buffer);
    first_write.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    sent = co_await read_to_end(*listener);
    co_await listener->write_all(answer);
    co_await listener->close_write();
    // The header and the echoed protocol have to be taken off before the caller sees data, so just
    // "response" may come back.
    reply = co_await read_to_end(lazy);
  });
  EXPECT_EQ(first_write, joined({msg(kMultistreamProtocol), msg("/chunk/1"), bytes_of("request")}));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(reply, bytes_of("response"));
}

TEST(LazySelect, AReadBeforeAnyWriteSendsTheProposalFirst) {
  Bytes sent, reply;
  const Bytes answer = joined({msg(kMultistreamProtocol), msg("/id/1"), bytes_of("pushed")});
  run_async([&]() -> awaitable<void> {
    auto [dialer, listener] = make_memory_pipe();
    // The answer is queued before the lazy stream exists, so the pipe has to hold it without a
    // reader.
    co_await listener->write_all(answer);
    co_await listener->close_write();
    LazySelectStream lazy(std::move(dialer), "/id/1");
    reply = co_await read_to_end(lazy);
    co_await lazy.close_write();
    sent = co_await read_to_end(*listener);
  });
  EXPECT_EQ(sent, joined({msg(kMultistreamProtocol), msg("/id/1")}));
  EXPECT_EQ(reply, bytes_of("pushed"));
}

struct BadAnswer {
  const char* name;
  Bytes answer;
  bool refused;              // a refusal rather than another failure
  IoErrorKind kind;          // the failure's kind
};

// gtest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of a dump of the struct.
void PrintTo(const BadAnswer& answer, std::ostream* out) { *out << answer.name; }

class LazySelectFails : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(LazySelectFails, AtTheFirstReadOnABadAnswer) {
  const BadAnswer& input = GetParam();
  std::optional<IoError> error;
  bool refused = false;
  // The extra "data" is what a stream that skipped the check would hand to the caller. In the
  // EndsAfterTheHeader case it is taken as the next message: 'd' is 0x64, a length of 100, but
  // three bytes follow before the end, hence UnexpectedEof.
  const Bytes answer = joined({input.answer, bytes_of("data")});
  run_async([&]() -> awaitable<void> {
    auto [dialer, listener] = make_memory_pipe();
    LazySelectStream lazy(std::move(dialer), "/chunk/1");
    // This write has to succeed although the answer will turn out bad: nothing has been read yet,
    // so the failure belongs to the read below.
    co_await lazy.write_all(bytes_of("request"));
    co_await listener->write_all(answer);
    co_await listener->close_write();
    Bytes buffer(64);
    try {
      co_await lazy.read_some(buffer);
    } catch (const IoException& e) {
      error = e.error();
      refused = is_protocol_refused(e.error());
    }
  });
  ASSERT_TRUE(error.has_value()) << "the read returned data";
  EXPECT_EQ(refused, input.refused) << error->display();
  EXPECT_EQ(error->kind, input.kind) << error->display();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LazySelectFails,
    ::testing::Values(
        BadAnswer{"Refused", joined({msg(kMultistreamProtocol), msg("na")}), true, IoErrorKind::Other},
        BadAnswer{"EchoOfAnotherProtocol", joined({msg(kMultistreamProtocol), msg("/chunk/2")}), false,
                  IoErrorKind::InvalidData},
        BadAnswer{"NoHeader", msg("/chunk/1"), false, IoErrorKind::InvalidData},
        BadAnswer{"EndsAfterTheHeader", msg(kMultistreamProtocol), false, IoErrorKind::UnexpectedEof}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener that refused resets the stream, maybe while the dialer still writes: the write
// fails with the refusal when it came, and with its own failure when the listener had agreed.
TEST(LazySelect, AWriteThatFailsAfterTheAnswerReportsARefusal) {
  struct Case {
    const char* name;
    Bytes answer;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"refused", joined({msg(kMultistreamProtocol), msg("na")}), true},
      {"agreed", joined({msg(kMultistreamProtocol), msg("/chunk/1")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<IoError> error;
    run_async([&]() -> awaitable<void> {
      auto [dialer, listener] = make_memory_pipe();
      LazySelectStream lazy(std::move(dialer), "/chunk/1");
      co_await lazy.write_all(bytes_of("first"));
      // The test never reads from the lazy stream, so the failing write itself has to look at this
      // answer to tell a refusal from a plain broken pipe. The answer must go in before the reset
      // and stay readable after it.
      co_await listener->write_all(c.answer);
      listener->reset();
      try {
        co_await lazy.write_all(bytes_of("second"));
      } catch (const IoException& e) {
        error = e.error();
      }
    });
    ASSERT_TRUE(error.has_value()) << "the write after the reset went through";
    EXPECT_EQ(is_protocol_refused(*error), c.refused) << error->display();
    if (!c.refused) {
      EXPECT_EQ(error->kind, IoErrorKind::BrokenPipe);
    }
  }
}

}  // namespace
}  // namespace quibex::p2p::lazy_select_test
