/*
 * Checks how `request_chunk` retries: which failures are tried again, how long it pauses, what it
 * logs and which error it returns. A test writes a script of answers, and `fetch` runs one request
 * against a fake network loop that answers each step from that script. The run comes back as a
 * result, the captured log lines and the elapsed time, and the tests read attempts and pauses
 * mainly from the log text. Timings are sped up, so elapsed time is only ever compared with a
 * lower bound.
 */
#include "common/log_capture.hpp"
#include "engine/dht/dht_client.hpp"
#include "fake_network_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

namespace quibex::engine {
namespace {

using testing::FakeNetworkLoop;
using namespace std::chrono_literals;

constexpr double kSpeedup = 100.0;  // 3,000 ms of nominal pause take 30 ms
const std::string kRequestedChunk(64, 'a');

// How the fake loop answers each step, attempt after attempt; the last entry repeats.
// "" succeeds, "hold" never answers (the caller's limit decides), anything else fails with that text.
struct Script {
  std::vector<std::string> connect{""};
  std::vector<std::string> identify{""};
  std::vector<std::string> request{"ok"};
};

// Each kind of command has its own counter, so an attempt that stops at the connection uses up no
// identify or request entry.
class ScriptedPeer {
 public:
  ScriptedPeer(async::Runtime& rt, Script script)
      : script_(std::move(script)),
        loop_(rt, [this](DhtCommand&& command) { answer(std::move(command)); }, testing::fast_timings(kSpeedup)) {}

  const DhtClient& client() const { return loop_.client(); }
  FakeNetworkLoop& loop() { return loop_; }
  int requests() const { return requests_; }

 private:
  // Past the end the last entry is used: with two answers, index 4 becomes min(4, 1) = 1. A list
  // must keep at least one entry, since `size() - 1` would wrap around on an empty one.
  static const std::string& step(const std::vector<std::string>& answers, int index) {
    return answers[std::min<std::size_t>(static_cast<std::size_t>(index), answers.size() - 1)];
  }

  template <class T>
  void reply(Reply<T>& sender, const std::string& text, T value) {
    if (text.empty() || text == "ok")
      sender.send(EngineResult<T>(std::move(value)));
    else
      sender.send(fail(EngineError(text)));
  }
  void reply(Reply<void>& sender, const std::string& text) {
    if (text.empty())
      sender.send(EngineResult<void>{});
    else
      sender.send(fail(EngineError(text)));
  }

  void answer(DhtCommand&& command) {
    if (auto* c = std::get_if<EnsureConnected>(&command)) {
      reply(c->reply, step(script_.connect, connects_++));
    } else if (auto* c = std::get_if<WaitForIdentify>(&command)) {
      const auto& text = step(script_.identify, identifies_++);
      // Holding the command leaves its reply unsent, so the client's own time limit ends the wait.
      // Only this step looks for "hold"; in the other two lists it would be sent as a failure
      // text.
      if (text == "hold")
        loop_.hold(std::move(command));
      else
        reply(c->reply, text);
    } else if (auto* c = std::get_if<RequestChunk>(&command)) {
      EXPECT_EQ(c->chunk_id, kRequestedChunk);
      reply(c->reply, step(script_.request, requests_++), Bytes{7, 7, 7});
    }
  }

  Script script_;
  int connects_ = 0, identifies_ = 0;
  // Atomic because a test reads it through `requests()` from its own thread; the other two
  // counters are touched in `answer` alone.
  std::atomic<int> requests_ = 0;
  // Declared last, so the script and counters that `answer` uses exist before the loop is built
  // and outlive it on destruction.
  FakeNetworkLoop loop_;
};

struct Run {
  EngineResult<Bytes> result;
  std::vector<std::string> lines;
  std::chrono::milliseconds elapsed;
};

Run fetch(Script script, std::uint32_t limit, bool close_loop = false) {
  async::Runtime rt(2);
  ScriptedPeer peer(rt, std::move(script));
  if (close_loop) peer.loop().close();
  // Capture starts after the peer is set up and the clock runs only around the call, so set-up
  // adds neither lines nor time to the result.
  log::ScopedCapture capture;
  const auto start = std::chrono::steady_clock::now();
  auto result = rt.block_on(peer.client().request_chunk(testing::random_peer(), kRequestedChunk, limit));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {std::move(result), capture.texts("quibex_engine::dht"), elapsed};
}

std::vector<std::string> lines_containing(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

// The cast drops any fraction, which can only lower the bound: 800 ms nominal becomes 8 ms.
std::chrono::milliseconds nominal_to_real(int nominal_ms) {
  return std::chrono::milliseconds(static_cast<int>(nominal_ms / kSpeedup));
}

TEST(RequestChunk, FirstAttemptSuccessLogsOnlyTheIdentifyLines) {
  auto run = fetch({}, 5);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, (Bytes{7, 7, 7}));
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(run.lines[0].starts_with("[dht] waiting for identify from 12D3KooW"));
  EXPECT_TRUE(run.lines[0].ends_with(" (timeout=10s, attempt 1)"));
  EXPECT_TRUE(run.lines[1].ends_with(", sending chunk request"));
}

TEST(RequestChunk, TimeoutsAreRetriedWithGrowingPausesAndTheLastErrorReturned) {
  auto run = fetch({.request = {"request failed: Timeout 1", "request failed: Timeout 2", "request failed: Timeout 3",
                                "request failed: Timeout 4", "request failed: Timeout 5"}},
                   5);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "request failed: Timeout 5");
  // The pause before retry n is n × 1,500 ms, from 3,000 for the second attempt to 7,500 for the
  // fifth. Five failures give four pauses, as none follows the last.
  EXPECT_EQ(lines_containing(run.lines, "before retry"),
            (std::vector<std::string>{"[dht] waiting 3000ms before retry 2", "[dht] waiting 4500ms before retry 3",
                                      "[dht] waiting 6000ms before retry 4", "[dht] waiting 7500ms before retry 5"}));
  const auto failures = lines_containing(run.lines, "failed (retryable=true)");
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_EQ(failures[0], "[dht] chunk request attempt 1/5 failed (retryable=true): request failed: Timeout 1");
  EXPECT_EQ(failures[4], "[dht] chunk request attempt 5/5 failed (retryable=true): request failed: Timeout 5");
  // Later attempts allow 5 s for identification.
  EXPECT_EQ(lines_containing(run.lines, "(timeout=5s, attempt 2)").size(), 1u);
  // 21,000 ms nominal, so at least 210 ms of real time.
  EXPECT_GE(run.elapsed, nominal_to_real(3000 + 4500 + 6000 + 7500));
}

TEST(RequestChunk, FailuresWithoutARetryMarkerEndAtOnce) {
  // Matching is case-sensitive: "CONNECTION" alone is not a marker.
  for (const std::string text : {"request failed: UnsupportedProtocols", "chunk not found", "CONNECTION refused",
                                 "network loop closed", "chunk request dropped"}) {
    // The script would repeat this failure for all five attempts, so a single failure line shows
    // that the client stopped by itself.
    auto run = fetch({.request = {text}}, 5);
    ASSERT_FALSE(run.result) << text;
    EXPECT_EQ(run.result.error().message(), text);
    EXPECT_EQ(lines_containing(run.lines, "failed (retryable=false)").size(), 1u) << text;
    EXPECT_TRUE(lines_containing(run.lines, "before retry").empty()) << text;
  }
}

TEST(RequestChunk, EveryMarkerMakesAFailureRetryable) {
  // "gossip channel closed" is retried while "network loop closed" in the test above is not, so
  // "closed" alone does not decide it.
  for (const std::string text : {"request failed: ConnectionClosed", "request failed: Timeout",
                                 "lost connection to peer", "request failed: DialFailure",
                                 "request failed: Io(Custom { kind: InvalidData, error: \"x\" })",
                                 "gossip channel closed"}) {
    auto run = fetch({.request = {text, "ok"}}, 5);
    ASSERT_TRUE(run.result) << text;
    EXPECT_EQ(lines_containing(run.lines, "[dht] waiting 3000ms before retry 2").size(), 1u) << text;
    EXPECT_EQ(lines_containing(run.lines, " succeeded on retry 2 from ").size(), 1u) << text;
  }
}

TEST(RequestChunk, ConnectionFailuresPauseBetweenAttemptsAndEndWithTheLastOne) {
  auto run = fetch({.connect = {"dial 1", "dial 2", "dial 3", "dial 4", "dial 5"}}, 5);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "dial 5");
  const auto failures = lines_containing(run.lines, ": connection failed: ");
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_EQ(failures[4], "[dht] chunk request attempt 5/5: connection failed: dial 5");
  EXPECT_TRUE(lines_containing(run.lines, "waiting for identify").empty());
  // Four pauses of 200 ms between five attempts: unlike the pauses after a failed request, these
  // do not grow.
  EXPECT_GE(run.elapsed, nominal_to_real(4 * 200));
}

TEST(RequestChunk, ClosedLoopFailsEveryConnectionStep) {
  auto run = fetch({}, 5, /*close_loop=*/true);
  ASSERT_FALSE(run.result);
  // The same text ends the call at once when it comes from the request step; at the connection
  // step all five attempts are made, whatever the text.
  EXPECT_EQ(run.result.error().message(), "network loop closed");
  EXPECT_EQ(lines_containing(run.lines, ": connection failed: network loop closed").size(), 5u);
}

TEST(RequestChunk, IdentifyTimeoutStillSendsTheRequestAfterAPause) {
  auto run = fetch({.identify = {"hold", ""}}, 5);
  ASSERT_TRUE(run.result);
  const auto failed = lines_containing(run.lines, "identify wait failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("(attempt 1): identify timeout (10s) waiting for peer 12D3KooW"), std::string::npos)
      << failed[0];
  EXPECT_EQ(lines_containing(run.lines, "identify complete").size(), 0u);
  // The first attempt waits out the 10 s limit, then pauses 500 ms before sending: 10,500 ms
  // nominal, or 105 ms real.
  EXPECT_GE(run.elapsed, nominal_to_real(10'000 + 500));
}

TEST(RequestChunk, SingleAttemptMakesNoPauseAfterFailures) {
  auto connect = fetch({.connect = {"dial"}}, 1);
  EXPECT_EQ(connect.result.error().message(), "dial");
  auto request = fetch({.request = {"request failed: Timeout"}}, 1);
  EXPECT_EQ(request.result.error().message(), "request failed: Timeout");
  EXPECT_TRUE(lines_containing(request.lines, "before retry").empty());
}

TEST(RequestChunk, ZeroAttemptsQueueNothing) {
  // Built by hand rather than through `fetch`, because the peer's counter and queue are inspected
  // after the call. With no attempt made there is no step error to pass on, so the client supplies
  // its own message.
  async::Runtime rt(2);
  ScriptedPeer peer(rt, {});
  auto result = rt.block_on(peer.client().request_chunk(testing::random_peer(), kRequestedChunk, 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "chunk request failed after 0 attempts");
  EXPECT_EQ(peer.requests(), 0);
  EXPECT_EQ(peer.loop().receiver()->queued(), 0u);
}

}  // namespace
}  // namespace quibex::engine
