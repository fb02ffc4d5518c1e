/*
 * Checks that write_now_or_wait gives the socket what it can take at once and waits only for the
 * rest, keeps the bytes in order across joined buffers, and ends with the error of a broken
 * connection. Each test starts the write as a coroutine and runs the io_context by hand on its own
 * thread, so it decides when the write may go on. The byte vectors and `result` belong to the test
 * and must outlive the write.
 */
#include "engine/streaming/write_now_or_wait.hpp"
#include "engine/tests/streaming/loopback_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quibex::engine::test {
namespace {

// Repeatable bytes from 0 to 250; seed 1 begins 1, 8, 15. They repeat every 251 bytes, which does
// not line up with power-of-two block sizes, so a lost, doubled or shifted block shows in the
// comparison.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return bytes;
}

struct Writing : LoopbackConnection {
  // Starts writing `buffers` to the server's end; `result` is set when the write ends.
  template <class Buffers>
  void start_write(const Buffers& buffers, std::optional<boost::system::error_code>& result) {
    // The buffer sequence is copied into the task, as the argument may be a temporary that is gone
    // before the task first runs; `result` and the connection are held by reference.
    boost::asio::co_spawn(
        context,
        [&, buffers]() -> boost::asio::awaitable<void> { result = co_await write_now_or_wait(server, buffers); },
        boost::asio::detached);
  }
};

class WriteNowOrWaitTest : public ::testing::Test, protected Writing {};

TEST_F(WriteNowOrWaitTest, WhatTheSocketTakesGoesOutInTheTurnThatWritesIt) {
  const auto head = pattern(300, 1);
  // Small enough to fit the socket's buffers, since the client reads nothing until the write has
  // ended.
  const auto body = pattern(64 * 1024, 2);
  std::optional<boost::system::error_code> result;
  start_write(boost::beast::buffers_cat(boost::asio::buffer(head), boost::asio::buffer(body)), result);
  // One handler: the task's start. An asynchronous write would take at least one more.
  context.poll_one();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->message();

  std::vector<std::uint8_t> received(head.size() + body.size());
  boost::asio::read(client, boost::asio::buffer(received));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), received.begin()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), received.begin() + static_cast<std::ptrdiff_t>(head.size())));
}

TEST_F(WriteNowOrWaitTest, WhatTheSocketCannotTakeYetFollowsInOrderAsTheClientReads) {
  // Small buffers at both ends against a 4 MiB body make the first write stop part way.
  server.set_option(boost::asio::socket_base::send_buffer_size(16 * 1024));
  client.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  const auto head = pattern(1000, 3);
  const auto body = pattern(4 * 1024 * 1024, 4);
  std::optional<boost::system::error_code> result;
  start_write(boost::beast::buffers_cat(boost::asio::buffer(head), boost::asio::buffer(body)), result);
  context.poll();
  ASSERT_FALSE(result.has_value()) << "4 MiB taken at once by a socket with a 16 KiB buffer";

  std::vector<std::uint8_t> received;
  // The client must not block: the server's end advances only when this same thread runs the
  // context.
  client.non_blocking(true);
  std::vector<std::uint8_t> block(64 * 1024);
  // Ends the loop if the write stalls, so that the checks below fail rather than the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.size() < head.size() + body.size() && std::chrono::steady_clock::now() < deadline) {
    context.poll();
    boost::system::error_code error;
    const auto got = client.read_some(boost::asio::buffer(block), error);
    received.insert(received.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    // Nothing has arrived yet, so one handler of the pending write gets up to 1 ms to run.
    if (error == boost::asio::error::would_block) context.run_one_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(run_until(result));
  EXPECT_FALSE(*result) << result->message();
  ASSERT_EQ(received.size(), head.size() + body.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), received.begin()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), received.begin() + static_cast<std::ptrdiff_t>(head.size())));
}

TEST_F(WriteNowOrWaitTest, AWriteToAConnectionTheClientResetEndsWithItsError) {
  // Lingering for zero seconds makes close send a reset instead of an orderly end, which is what
  // the server's write then meets.
  client.set_option(boost::asio::socket_base::linger(true, 0));
  client.close();
  const auto body = pattern(64 * 1024, 5);
  std::optional<boost::system::error_code> result;
  start_write(boost::asio::buffer(body), result);
  ASSERT_TRUE(run_until(result));
  // Any error will do; the test does not fix which code a reset yields.
  EXPECT_TRUE(*result);
}

}  // namespace
}  // namespace quibex::engine::test
