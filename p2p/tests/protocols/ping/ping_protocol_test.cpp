// Ping on one stream: the echo side returns exactly what it read, however the bytes arrive,
// until the asker closes; the asking side notices an echo that differs or never comes.

#include "p2p/core/io_error.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/protocols/ping/ping_protocol.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace quibex::p2p::ping {
namespace {

using boost::asio::awaitable;
using test::Bytes;

// Runs `serve` on one end of a pipe while `ask` runs on the other.
void with_pipe(std::function<awaitable<void>(ByteStream&)> serve, std::function<awaitable<void>(ByteStream&)> ask) {
  test::run_async([&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [asker, server] = make_memory_pipe();
    co_await (serve(*server) && ask(*asker));
  });
}

TEST(PingProtocol, EchoesEveryPayloadUntilTheAskerCloses) {
  bool served_to_end = false;
  std::vector<std::chrono::steady_clock::duration> rtts;
  with_pipe(
      [&](ByteStream& server) -> awaitable<void> {
        co_await serve_pings(server);
        served_to_end = true;
      },
      [&](ByteStream& asker) -> awaitable<void> {
        // A payload written in pieces comes back whole and unchanged.
        const Bytes payload = test::pattern(kPayloadSize, 7);
        co_await asker.write_all(std::span(payload).first(5));
        co_await asker.write_all(std::span(payload).subspan(5));
        Bytes echo(kPayloadSize);
        co_await read_exact(asker, echo);
        EXPECT_EQ(echo, payload);

        for (int i = 0; i < 3; ++i) rtts.push_back(co_await send_ping(asker));
        co_await asker.close_write();
        std::uint8_t after = 0;
        EXPECT_EQ(co_await asker.read_some(std::span(&after, 1)), 0u);  // the server closed too
      });
  EXPECT_TRUE(served_to_end);
  ASSERT_EQ(rtts.size(), 3u);
  for (auto rtt : rtts) EXPECT_GE(rtt.count(), 0);
}

TEST(PingProtocol, AskerFailsWhenTheEchoDiffersOrNeverComes) {
  struct Case {
    const char* name;
    bool flip_a_byte;  // else close without answering
    IoErrorKind kind;
  };
  for (const Case c : {Case{"altered echo", true, IoErrorKind::InvalidData},
                       Case{"no echo", false, IoErrorKind::UnexpectedEof}}) {
    SCOPED_TRACE(c.name);
    std::optional<IoError> error;
    with_pipe(
        [&](ByteStream& server) -> awaitable<void> {
          Bytes payload(kPayloadSize);
          co_await read_exact(server, payload);
          payload[31] ^= 1;
          if (c.flip_a_byte) co_await server.write_all(payload);
          co_await server.close_write();
        },
        [&](ByteStream& asker) -> awaitable<void> {
          try {
            co_await send_ping(asker);
          } catch (const IoException& e) {
            error = e.error();
          }
        });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.kind);
    if (c.flip_a_byte) {
      EXPECT_EQ(error->display(), "ping payload mismatch");
    }
  }
}

TEST(PingProtocol, ServerFailsOnAPayloadCutShort) {
  std::optional<IoError> error;
  with_pipe(
      [&](ByteStream& server) -> awaitable<void> {
        try {
          co_await serve_pings(server);
        } catch (const IoException& e) {
          error = e.error();
        }
      },
      [&](ByteStream& asker) -> awaitable<void> {
        const Bytes part = test::pattern(kPayloadSize - 1, 3);
        co_await asker.write_all(part);
        co_await asker.close_write();
      });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, IoErrorKind::UnexpectedEof);
}

// A stream whose pings are always there at once, as when a peer's pings are all buffered:
// reads and writes finish without waiting, for `pings` pings, then the stream ends.
class BufferedPings final : public ByteStream {
 public:
  explicit BufferedPings(std::size_t pings) : left_(pings) {}

  awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (left_ == 0) co_return 0;
    --left_;
    std::fill_n(buffer.begin(), kPayloadSize, std::uint8_t{1});
    co_return kPayloadSize;
  }
  awaitable<void> write_all(std::span<const std::uint8_t>) override {
    ++echoed_;
    co_return;
  }
  awaitable<void> close_write() override { co_return; }
  void reset() override {}

  std::size_t echoed() const { return echoed_; }

 private:
  std::size_t left_;
  std::size_t echoed_ = 0;
};

// On a single thread, other work gets its turn while the pings are still being echoed.
TEST(PingProtocol, EchoingGivesTheThreadUpBetweenEchoes) {
  constexpr std::size_t kPings = 1000;
  BufferedPings stream(kPings);
  std::optional<std::size_t> echoed_when_others_ran;
  test::run_async(
      [&]() -> awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            executor,
            [&]() -> awaitable<void> {
              // Spawning may start this at once; it counts from its second turn.
              co_await boost::asio::post(executor, boost::asio::use_awaitable);
              echoed_when_others_ran = stream.echoed();
            },
            boost::asio::detached);
        co_await serve_pings(stream);
      },
      1);
  EXPECT_EQ(stream.echoed(), kPings);
  ASSERT_TRUE(echoed_when_others_ran);
  EXPECT_LT(*echoed_when_others_ran, kPings);
}

}  // namespace
}  // namespace quibex::p2p::ping
