#pragma once
// Runs a coroutine test body on a multi-threaded run time with a time limit, so that a fault
// shows as a failure and not as a hung test; an exception from the body reaches the test.

#include "common/async/runtime.hpp"
#include "common/async/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace quibex::p2p::test {

using Bytes = std::vector<std::uint8_t>;

inline void run_async(std::function<boost::asio::awaitable<void>()> body, unsigned threads = 4,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  async::Runtime rt(threads);
  std::exception_ptr error;
  auto guarded = [&]() -> boost::asio::awaitable<void> {
    try {
      co_await body();
    } catch (...) {
      error = std::current_exception();
    }
  };
  EXPECT_TRUE(rt.block_on(async::with_timeout(guarded(), limit))) << "test body timed out";
  if (error) std::rethrow_exception(error);
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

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
