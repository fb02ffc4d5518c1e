#include "engine/dht/dht_client.hpp"

#include "fake_network_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace quibex::engine {
namespace {

using boost::asio::awaitable;
using testing::FakeNetworkLoop;
using testing::random_peer;
using namespace std::chrono_literals;

// Every operation, reduced to its outcome: the error text, or "" on success.
using Operation = std::function<awaitable<std::string>(const DhtClient&)>;

template <class T>
std::string outcome(const EngineResult<T>& result) {
  return result ? std::string() : result.error().message();
}

struct NamedOperation {
  std::string name;
  Operation run;
  std::string closed_text;
  std::string dropped_text;
};

// (Byte lists are built before the co_await: GCC 12 miscompiles initializer lists inside one.)
awaitable<std::string> put(const DhtClient& c) {
  Bytes key{1}, value{2};
  co_return outcome(co_await c.put_record(std::move(key), std::move(value)));
}
awaitable<std::string> get(const DhtClient& c) {
  Bytes key{1};
  co_return outcome(co_await c.get_record(std::move(key)));
}
awaitable<std::string> publish(const DhtClient& c) {
  const Bytes data{1, 2};
  co_return outcome(co_await c.publish("quibex-files", data));
}
awaitable<std::string> announce(const DhtClient& c) { co_return outcome(co_await c.announce("ab")); }
awaitable<std::string> find_providers(const DhtClient& c) { co_return outcome(co_await c.find_providers("ab")); }
awaitable<std::string> ensure_connected(const DhtClient& c, p2p::PeerId peer) {
  co_return outcome(co_await c.ensure_connected(std::move(peer)));
}
awaitable<std::string> wait_for_identify(const DhtClient& c, p2p::PeerId peer) {
  co_return outcome(co_await c.wait_for_identify(std::move(peer), 5));
}
awaitable<std::string> request_chunk_once(const DhtClient& c, p2p::PeerId peer) {
  co_return outcome(co_await c.request_chunk_once(std::move(peer), "ab"));
}

std::vector<NamedOperation> every_operation(const p2p::PeerId& peer) {
  using std::placeholders::_1;
  return {
      {"put_record", put, "network loop closed", "network loop dropped"},
      {"get_record", get, "network loop closed", "network loop dropped"},
      {"publish", publish, "network loop closed", "network loop dropped"},
      {"announce", announce, "network loop closed", "announce dropped"},
      {"find_providers", find_providers, "dht cmd channel closed", "find_providers dropped"},
      {"ensure_connected", std::bind(ensure_connected, _1, peer), "network loop closed", "ensure_connected dropped"},
      {"wait_for_identify", std::bind(wait_for_identify, _1, peer), "network loop closed", "wait_for_identify dropped"},
      {"request_chunk_once", std::bind(request_chunk_once, _1, peer), "network loop closed", "chunk request dropped"},
  };
}

TEST(DhtClient, ClosedChannelFailsAtOnceWithEachOperationsText) {
  async::Runtime rt(2);
  FakeNetworkLoop loop(rt, nullptr);
  loop.close();
  for (const auto& op : every_operation(random_peer())) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rt.block_on(op.run(loop.client())), op.closed_text) << op.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << op.name;
  }
}

TEST(DhtClient, DroppedReplyGivesEachOperationsText) {
  async::Runtime rt(2);
  FakeNetworkLoop loop(rt, [](DhtCommand&&) { /* dropped unanswered */ });
  for (const auto& op : every_operation(random_peer()))
    EXPECT_EQ(rt.block_on(op.run(loop.client())), op.dropped_text) << op.name;
}

TEST(DhtClient, AnswersPassThroughUnchanged) {
  async::Runtime rt(2);
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  FakeNetworkLoop loop(rt, [&](DhtCommand&& command) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, GetRecord>) {
            c.reply.send(std::optional<Bytes>{});
          } else if constexpr (std::is_same_v<C, Announce>) {
            std::lock_guard lock(seen_mutex);
            seen.push_back(c.chunk_id);
            c.reply.send(EngineResult<void>{});
          } else if constexpr (std::is_same_v<C, Publish>) {
            std::lock_guard lock(seen_mutex);
            seen.push_back(c.topic + ":" + std::to_string(c.data.size()));
            c.reply.send(fail(EngineError("NoPeersSubscribedToTopic")));
          } else if constexpr (std::is_same_v<C, PutRecord>) {
            c.reply.send(fail(EngineError("outer", EngineError("inner"))));
          }
        },
        command);
  });
  const auto& client = loop.client();

  auto absent = rt.block_on(client.get_record({'k', 'w', ':', 'x'}));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(rt.block_on(client.announce("0123abcd")));
  auto published = rt.block_on(client.publish("quibex-stats", Bytes{}));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "NoPeersSubscribedToTopic");

  auto put = rt.block_on(client.put_record({1}, {2}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "outer");
  ASSERT_NE(put.error().cause(), nullptr);
  EXPECT_EQ(put.error().cause()->message(), "inner");

  // The chunk identifier travels bare, and empty data is still a Publish.
  EXPECT_EQ(seen, (std::vector<std::string>{"0123abcd", "quibex-stats:0"}));
}

TEST(DhtClient, TimeLimitsGiveTheirTextsAndLateAnswersAreDiscarded) {
  async::Runtime rt(2);
  std::promise<bool> late_answer_delivered;
  FakeNetworkLoop* loop_ptr = nullptr;
  FakeNetworkLoop loop(rt, [&](DhtCommand&& command) {
    if (auto* connect = std::get_if<EnsureConnected>(&command)) {
      // Answer well after the caller's limit.
      std::thread([reply = std::move(connect->reply), &late_answer_delivered]() mutable {
        std::this_thread::sleep_for(400ms);
        late_answer_delivered.set_value(reply.send(EngineResult<void>{}));
      }).detach();
    } else {
      loop_ptr->hold(std::move(command));
    }
  });
  loop_ptr = &loop;
  const auto peer = random_peer();

  const auto start = std::chrono::steady_clock::now();
  auto connected = rt.block_on(loop.client().ensure_connected(peer));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), "connection timeout (15s) to peer " + peer.to_string());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);  // 15 s on a clock 100 times faster
  EXPECT_FALSE(late_answer_delivered.get_future().get());

  auto identified = rt.block_on(loop.client().wait_for_identify(peer, 5));
  ASSERT_FALSE(identified);
  EXPECT_EQ(identified.error().message(), "identify timeout (5s) waiting for peer " + peer.to_string());
}

TEST(DhtClient, SixtyFifthCommandWaitsForRoomAndItsLimitStartsOnlyOnceQueued) {
  async::Runtime rt(4);
  FakeNetworkLoop loop(rt, nullptr);  // nothing reads until the test says so
  const auto& client = loop.client();
  std::vector<std::future<EngineResult<void>>> queued;
  for (std::size_t i = 0; i < kCommandChannelCapacity; ++i)
    queued.push_back(boost::asio::co_spawn(rt.executor(), client.publish("t", Bytes{}), boost::asio::use_future));
  while (loop.receiver()->queued() < kCommandChannelCapacity) std::this_thread::sleep_for(1ms);

  const auto peer = random_peer();
  auto waiting = boost::asio::co_spawn(rt.executor(), client.ensure_connected(peer), boost::asio::use_future);
  // Twice the connection limit passes without a time-out: the limit has not started.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);

  // The loop takes one command; the waiting one gets in and is answered at once.
  auto receiver = loop.receiver();
  auto first = rt.block_on(receiver->async_receive(boost::asio::use_awaitable));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<Publish>(*first));
  std::optional<DhtCommand> connect;
  while (!connect) {
    auto next = rt.block_on(receiver->async_receive(boost::asio::use_awaitable));
    ASSERT_TRUE(next.has_value());
    if (std::holds_alternative<EnsureConnected>(*next)) connect = std::move(next);
  }
  std::get<EnsureConnected>(*connect).reply.send(EngineResult<void>{});
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace quibex::engine
