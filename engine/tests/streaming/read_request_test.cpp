/*
 * Runs the server's request reader against a real loopback connection. A test writes raw bytes at
 * the client's end, starts a read as a coroutine, then turns the context by hand: one handler, all
 * that are ready, or until the result is set. The result is true when the parser holds a request
 * and false when the connection is over. The read buffer belongs to the connection, so bytes
 * received beyond one request are there for the next read.
 */
#include "engine/streaming/read_request.hpp"
#include "engine/tests/streaming/loopback_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quibex::engine::test {
namespace {

namespace http = boost::beast::http;

// The server's end read as the streaming server reads it.
struct RequestReading : LoopbackConnection {
  // A blocking write, which needs no turn of the context.
  void client_sends(const std::string& bytes) { boost::asio::write(client, boost::asio::buffer(bytes)); }

  // Starts one read into `parser`; `result` is set when it ends.
  void start_read(RequestParser& parser, std::optional<bool>& result) {
    // The coroutine holds references to `parser` and `result`, so both must outlive the read. An
    // exception would be dropped by `detached` and leave `result` unset, which the tests notice as
    // a read that never ended.
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { result = co_await read_request(stream, buffer, parser); },
        boost::asio::detached);
  }

  // The base class has connected both sockets before this member is built; from here on the
  // server's end is reached through `stream`, not `server`.
  boost::beast::tcp_stream stream{std::move(server)};
  boost::beast::flat_buffer buffer;
};

class ReadRequestTest : public ::testing::Test, protected RequestReading {};

const std::string kGet = "GET /stream/abc HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n\r\n";

TEST_F(ReadRequestTest, ARequestAlreadyThereIsReadInTheTurnThatAsksForIt) {
  client_sends(kGet);
  RequestParser parser;
  std::optional<bool> result;
  start_read(parser, result);
  // One handler: the task's start. Waiting on the socket would take at least one more.
  context.poll_one();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  const auto request = parser.release();
  EXPECT_EQ(request.target(), "/stream/abc");
  EXPECT_EQ(request[http::field::range], "bytes=0-9");
}

TEST_F(ReadRequestTest, ARequestThatArrivesInPartsIsWaitedForAndReadWhole) {
  // The first 20 bytes end right after "HTTP", in the middle of the request line.
  client_sends(kGet.substr(0, 20));
  RequestParser parser;
  std::optional<bool> result;
  start_read(parser, result);
  // Runs what is ready without waiting, so the read has met the partial request before the rest is
  // sent.
  context.poll();
  ASSERT_FALSE(result.has_value()) << "read returned with half a request";
  client_sends(kGet.substr(20));
  ASSERT_TRUE(run_until(result));
  EXPECT_TRUE(*result);
  const auto request = parser.release();
  EXPECT_EQ(request.method(), http::verb::get);
  EXPECT_EQ(request.target(), "/stream/abc");
  EXPECT_EQ(request[http::field::range], "bytes=0-9");
}

TEST_F(ReadRequestTest, PipelinedRequestsAreReadOneAfterTheOther) {
  // Both requests go out in one write, so the first read may already take bytes of the second into
  // the buffer.
  client_sends(kGet + "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  RequestParser first;
  std::optional<bool> first_result;
  start_read(first, first_result);
  ASSERT_TRUE(run_until(first_result));
  EXPECT_TRUE(*first_result);
  EXPECT_EQ(first.release().target(), "/stream/abc");

  // Each request needs a new parser, while the buffer carries over.
  RequestParser second;
  std::optional<bool> second_result;
  start_read(second, second_result);
  ASSERT_TRUE(run_until(second_result));
  EXPECT_TRUE(*second_result);
  const auto request = second.release();
  EXPECT_EQ(request.method(), http::verb::head);
  EXPECT_EQ(request.target(), "/health");
}

TEST(ReadRequest, TheConnectionEndsOnWhatIsNotHttpOrOnTheClientsClose) {
  struct Case {
    const char* name;
    std::string sent;
    bool then_close;
  };
  // The first case leaves the connection open, so its false can come only from the bytes
  // themselves.
  for (const auto& [name, sent, then_close] : {Case{"not HTTP, already there", "\x01\x02 nonsense\r\n\r\n", false},
                                               Case{"closed before a request", "", true},
                                               Case{"closed in the middle of a request", kGet.substr(0, 20), true}}) {
    SCOPED_TRACE(name);
    // A new connection for each case, since the one before has ended.
    RequestReading connection;
    if (!sent.empty()) connection.client_sends(sent);
    if (then_close) connection.client.close();
    RequestParser parser;
    std::optional<bool> result;
    connection.start_read(parser, result);
    ASSERT_TRUE(connection.run_until(result));
    EXPECT_FALSE(*result);
  }
}

}  // namespace
}  // namespace quibex::engine::test
