#include "engine/streaming/read_request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace quibex::engine::test {
namespace {

using boost::asio::ip::tcp;
namespace http = boost::beast::http;

// A server end and a client end of one loopback connection, driven by one context that the test
// runs by hand.
struct LoopbackConnection {
  LoopbackConnection() {
    tcp::acceptor acceptor(context_, {boost::asio::ip::address_v4::loopback(), 0});
    client_.connect(acceptor.local_endpoint());
    server_.emplace(acceptor.accept());
  }

  void client_sends(const std::string& bytes) { boost::asio::write(client_, boost::asio::buffer(bytes)); }

  // Starts one read into `parser`; `result` is set when it ends.
  void start_read(RequestParser& parser, std::optional<bool>& result) {
    boost::asio::co_spawn(
        context_,
        [&]() -> boost::asio::awaitable<void> { result = co_await read_request(*server_, buffer_, parser); },
        boost::asio::detached);
  }

  bool run_until(const std::optional<bool>& result) {
    // A context that ran out of work stays stopped until restarted.
    context_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!result && std::chrono::steady_clock::now() < deadline) context_.run_one_for(std::chrono::milliseconds(10));
    return result.has_value();
  }

  boost::asio::io_context context_;
  tcp::socket client_{context_};
  std::optional<boost::beast::tcp_stream> server_;
  boost::beast::flat_buffer buffer_;
};

class ReadRequestTest : public ::testing::Test, protected LoopbackConnection {};

const std::string kGet = "GET /stream/abc HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n\r\n";

TEST_F(ReadRequestTest, ARequestAlreadyThereIsReadInTheTurnThatAsksForIt) {
  client_sends(kGet);
  RequestParser parser;
  std::optional<bool> result;
  start_read(parser, result);
  // One handler: the task's start. Waiting on the socket would take at least one more.
  context_.poll_one();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  const auto request = parser.release();
  EXPECT_EQ(request.target(), "/stream/abc");
  EXPECT_EQ(request[http::field::range], "bytes=0-9");
}

TEST_F(ReadRequestTest, ARequestThatArrivesInPartsIsWaitedForAndReadWhole) {
  client_sends(kGet.substr(0, 20));
  RequestParser parser;
  std::optional<bool> result;
  start_read(parser, result);
  context_.poll();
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
  client_sends(kGet + "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  RequestParser first;
  std::optional<bool> first_result;
  start_read(first, first_result);
  ASSERT_TRUE(run_until(first_result));
  EXPECT_TRUE(*first_result);
  EXPECT_EQ(first.release().target(), "/stream/abc");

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
  for (const auto& [name, sent, then_close] : {Case{"not HTTP, already there", "\x01\x02 nonsense\r\n\r\n", false},
                                               Case{"closed before a request", "", true},
                                               Case{"closed in the middle of a request", kGet.substr(0, 20), true}}) {
    SCOPED_TRACE(name);
    LoopbackConnection connection;
    if (!sent.empty()) connection.client_sends(sent);
    if (then_close) connection.client_.close();
    RequestParser parser;
    std::optional<bool> result;
    connection.start_read(parser, result);
    ASSERT_TRUE(connection.run_until(result));
    EXPECT_FALSE(*result);
  }
}

}  // namespace
}  // namespace quibex::engine::test
