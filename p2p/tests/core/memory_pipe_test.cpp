// Resetting one end of an in-memory pipe while that same end waits to read.

#include "p2p/core/memory_pipe.hpp"

#include "common/async/time.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace quibex::p2p {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The error a read ends with, or nullopt when it returned.
awaitable<std::optional<IoErrorKind>> failure_of_one_read(ByteStream& stream) {
  std::array<std::uint8_t, 16> buffer{};
  try {
    co_await stream.read_some(buffer);
  } catch (const IoException& e) {
    co_return e.error().kind;
  }
  co_return std::nullopt;
}

awaitable<void> reset_later(ByteStream& stream) {
  co_await async::sleep_for(20ms);
  stream.reset();
}

TEST(MemoryPipe, ResetWakesAReadWaitingOnTheSameEnd) {
  std::optional<IoErrorKind> failure;
  bool woke = false;
  test::run_async([&]() -> awaitable<void> {
    auto [a, b] = make_memory_pipe();
    // `&&` of a value and a void task yields the value alone.
    failure = co_await (failure_of_one_read(*a) && reset_later(*a));
    woke = true;
    // The other end sees the stream end, and this end stays failed.
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(co_await b->read_some(buffer), 0u);
    const auto again = co_await failure_of_one_read(*a);
    EXPECT_EQ(again, IoErrorKind::ConnectionReset);
  }, 4, std::chrono::seconds(10));
  EXPECT_TRUE(woke);
  EXPECT_EQ(failure, IoErrorKind::ConnectionReset);
}

}  // namespace
}  // namespace quibex::p2p
