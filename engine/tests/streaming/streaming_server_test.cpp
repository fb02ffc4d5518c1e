/*
 * Runs the streaming server on a loopback port and checks, over real HTTP exchanges, its health
 * answer, what it refuses and how it fails to bind. The fixture builds the server's state and
 * blocks until the start has succeeded or failed; the server then lives on the fixture's runtime
 * while the test thread acts as the client. Each test first starts on port 0, so that the system
 * picks a free port and no fixed number can clash.
 */
#include "engine/streaming/start_streaming_server.hpp"
#include "engine/tests/streaming/http_exchange.hpp"

#include "common/async/runtime.hpp"
#include "common/log_capture.hpp"
#include "engine/log_targets.hpp"
#include "engine/tests/node/log_lines.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace quibex::engine::test {
namespace {

class StreamingServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<const StreamingState> state(std::filesystem::path data_dir = "/data") {
    // Nothing takes commands from this channel, as its other end goes away when the function
    // returns; these tests can therefore cover only answers that need no DHT.
    auto [commands, unused] = async::make_channel<DhtCommand>(1);
    return std::make_shared<const StreamingState>(StreamingState{
        std::move(data_dir), "12D3KooWPeer", DhtClient(std::move(commands), std::make_shared<const Timings>()),
        ChunkWaiters()});
  }

  // Returns the port really bound, which differs from `port` when that is 0; requests must go to
  // the returned one.
  EngineResult<std::uint16_t> start(std::uint16_t port, std::filesystem::path data_dir = "/data") {
    return runtime_.block_on(start_streaming_server(state(std::move(data_dir)), port));
  }

  // The servers end with it.
  async::Runtime runtime_{2};
};

TEST_F(StreamingServerTest, BindsAFreePortAndAnswersHealthOnIt) {
  log::ScopedCapture capture;
  // The directory holds a backslash and two quotes to check the escaping in the log line, where
  // each gains a backslash before it.
  auto port = start(0, "C:\\q \"x\"");
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_NE(*port, 0);
  EXPECT_TRUE(logged(capture, log_target::kStreaming,
                     "[streaming] server started on http://127.0.0.1:" + std::to_string(*port) +
                         ", data_dir=\"C:\\\\q \\\"x\\\"\""));

  // GET then HEAD on one kept-alive connection.
  const auto answers = http_exchange(*port, {http_request(http::verb::get, "/health", *port),
                                             http_request(http::verb::head, "/health", *port)});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.result(), http::status::ok);
    EXPECT_EQ(answer[http::field::content_type], "text/plain");
    EXPECT_EQ(answer[http::field::content_length], "2");
    EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
  }
  EXPECT_EQ(answers[0].body(), "ok");
  // HEAD repeats the headers of GET, Content-Length 2 included, but sends no body.
  EXPECT_EQ(answers[1].body(), "");
}

TEST_F(StreamingServerTest, AnswersWhatItDoesNotServe) {
  auto port = start(0);
  ASSERT_TRUE(port) << port.error().message();
  const auto p = *port;
  const struct {
    TestRequest request;
    http::status status;
    // Empty where no Allow header is expected, since an absent field reads as an empty string.
    std::string allow;
  } cases[] = {
      {http_request(http::verb::get, "/health?probe=1", p), http::status::ok, ""},
      {http_request(http::verb::get, "/health", p, "localhost"), http::status::ok, ""},
      {http_request(http::verb::get, "/", p), http::status::not_found, ""},
      {http_request(http::verb::get, "/healthz", p), http::status::not_found, ""},
      {http_request(http::verb::get, "/health/", p), http::status::not_found, ""},
      {http_request(http::verb::post, "/health", p), http::status::method_not_allowed, "GET,HEAD"},
      {http_request(http::verb::delete_, "/health", p), http::status::method_not_allowed, "GET,HEAD"},
      // Only this machine's own names for the server: not another name that resolves to it,
      // not another port, not a request without a host.
      {http_request(http::verb::get, "/health", p, "attacker.example"), http::status::forbidden, ""},
      {http_request(http::verb::get, "/health", static_cast<std::uint16_t>(p + 1), "127.0.0.1"),
       http::status::forbidden, ""},
      {http_request(http::verb::get, "/health", p, ""), http::status::forbidden, ""},
  };
  for (const auto& c : cases) {
    // `at(0)` throws when no answer came, so the case fails instead of reading past the end.
    const auto answer = http_exchange(p, {c.request}).at(0);
    EXPECT_EQ(answer.result(), c.status) << c.request.method_string() << " " << c.request.target() << " "
                                         << c.request[http::field::host];
    EXPECT_EQ(answer[http::field::allow], c.allow) << c.request.target();
    if (c.status != http::status::ok) {
      EXPECT_EQ(answer.body(), "") << c.request.target();
    }
  }
}

TEST_F(StreamingServerTest, APortInUseIsRefusedWithTheSystemsText) {
  auto first = start(0);
  ASSERT_TRUE(first) << first.error().message();
  // The first server keeps its port for as long as runtime_ lives, so this bind has to fail.
  auto second = start(*first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), std::system_category().message(EADDRINUSE));
  // The server that holds the port goes on.
  EXPECT_EQ(http_get(*first, "/health").body(), "ok");
}

}  // namespace
}  // namespace quibex::engine::test
