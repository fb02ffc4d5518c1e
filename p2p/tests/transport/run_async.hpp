#pragma once
// Runs a coroutine test body on a multi-threaded run time with a time limit, so that a fault
// shows as a failure and not as a hung test; an exception from the body reaches the test.

#include "common/async/runtime.hpp"
#include "common/async/time.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

// ASSERT_* returns from the function, which a coroutine may not do.
#ifndef CO_ASSERT_TRUE
#define CO_ASSERT_TRUE(condition)                 \
  if (!(condition)) {                             \
    ADD_FAILURE() << "expected: " << #condition; \
    co_return;                                    \
  }
#endif

namespace quibex::p2p::test {

inline void run_async(std::function<boost::asio::awaitable<void>()> body, unsigned threads = 4,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::exception_ptr error;
  auto guarded = [&]() -> boost::asio::awaitable<void> {
    try {
      co_await body();
    } catch (...) {
      error = std::current_exception();
    }
  };
  // Declared last so that it stops first: its threads must not outlive what the body uses.
  // (A future rather than async::with_timeout keeps the limit out of the body's executor.)
  async::Runtime rt(threads);
  auto done = boost::asio::co_spawn(rt.executor(), guarded(), boost::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "test body timed out";
    return;
  }
  done.get();
  // What the body dropped may still be shutting down (a Yamux session closes its connection
  // after its destructor returns); let it finish before the run time goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (error) std::rethrow_exception(error);
}

// Waits until `condition` holds; the test's time limit bounds the wait.
template <class Condition>
boost::asio::awaitable<void> eventually(Condition condition) {
  while (!condition()) co_await async::sleep_for(std::chrono::milliseconds(2));
}

// Reads until the stream ends. The buffer size is the caller's, since how reads cut the data is
// what some tests vary.
inline boost::asio::awaitable<Bytes> read_to_end(ByteStream& stream, std::size_t buffer_size = 64 * 1024) {
  Bytes out;
  Bytes buffer(buffer_size);
  for (;;) {
    const std::size_t n = co_await stream.read_some(buffer);
    if (n == 0) co_return out;
    EXPECT_LE(n, buffer_size);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Deterministic bytes that differ for every seed, so that swapped or shifted data shows.
inline Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace quibex::p2p::test
