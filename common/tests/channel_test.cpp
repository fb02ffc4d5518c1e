/*
 * Pins down the behaviour of the channel, the oneshot and the time limit: order of delivery,
 * waiting when full, what one side sees once the other is gone, and cancellation of a wait. To
 * catch a send in the act of waiting, a test spawns it with use_future, confirms with a short
 * wait_for that it is pending, then acts from the test thread and reads the future. The
 * non-waiting calls and the readiness callback can be driven without a run time.
 */
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/runtime.hpp"
#include "common/async/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace quibex::async {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  Runtime rt(2);
  auto received = rt.block_on([]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = make_channel<int>(4);
    auto second = tx;
    co_await tx.async_send(1, use_awaitable);
    co_await second.async_send(2, use_awaitable);
    // Copies of a sender feed the same channel, so it stays open for the 3 while `second` is
    // alive.
    tx.reset();
    co_await second.async_send(3, use_awaitable);
    // The last sender goes while all three items are still queued (the capacity is 4); the loop
    // drains them and then gets nullopt.
    second.reset();
    std::vector<int> out;
    while (auto item = co_await rx.async_receive(use_awaitable)) out.push_back(*item);
    co_return out;
  }());
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  Runtime rt(1);
  bool sent = rt.block_on([]() -> awaitable<bool> {
    auto [tx, rx] = make_channel<int>(4);
    rx.reset();
    // The channel is empty with room for 4, so a false can come only from the missing receiver.
    co_return co_await tx.async_send(7, use_awaitable);
  }());
  EXPECT_FALSE(sent);
}

TEST(Channel, FullChannelMakesTheSenderWaitUntilOneIsTaken) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(2);
  rt.block_on([&]() -> awaitable<void> {
    co_await tx.async_send(1, use_awaitable);
    co_await tx.async_send(2, use_awaitable);
  }());
  // The third send waits: it does not finish within the limit.
  bool third_done = rt.block_on(with_timeout(
      [&]() -> awaitable<void> { co_await tx.async_send(3, use_awaitable); }(), 50ms));
  EXPECT_FALSE(third_done);
  // The abandoned send queued nothing.
  EXPECT_EQ(rx.queued(), 2u);

  // The queue still holds 1 and 2, so this send has to wait as well. co_spawn receives the lambda
  // itself, not the result of calling it, and keeps the closure alive while the coroutine runs.
  auto waiting = boost::asio::co_spawn(
      rt.executor(), [&]() -> awaitable<bool> { co_return co_await tx.async_send(4, use_awaitable); },
      boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  auto first = rt.block_on([&]() -> awaitable<std::optional<int>> {
    co_return co_await rx.async_receive(use_awaitable);
  }());
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(waiting.get());
  // Taking the 1 freed a slot for the waiting 4, so the queue now holds 2 and 4.
  EXPECT_EQ(rx.queued(), 2u);
}

TEST(Channel, ReceiverDropFailsWaitingSenders) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  auto waiting = boost::asio::co_spawn(
      rt.executor(), [&]() -> awaitable<bool> { co_return co_await tx.async_send(3, use_awaitable); },
      boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  // The queued 1 keeps the channel full, so the waiting send can end only through the loss of the
  // receiver.
  rx.reset();
  EXPECT_FALSE(waiting.get());
}

TEST(Channel, TryReceiveTakesWithoutWaitingAndTellsEmptyFromClosed) {
  auto [sender, receiver] = make_channel<int>(2);
  // Starts as true so that the check below proves try_receive writes false for an empty channel
  // with a live sender.
  bool closed = true;
  EXPECT_FALSE(receiver.try_receive(closed).has_value());
  EXPECT_FALSE(closed);
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(sender.try_send(2));
  EXPECT_EQ(receiver.try_receive(closed), 1);
  sender.reset();
  // Queued items outlive the last sender.
  EXPECT_EQ(receiver.try_receive(closed), 2);
  // The sender is already gone, but a call that returns an item does not report the end; the next
  // one, which finds nothing, does.
  EXPECT_FALSE(closed);
  EXPECT_FALSE(receiver.try_receive(closed).has_value());
  EXPECT_TRUE(closed);
}

TEST(Channel, OfferMovesOnlyWhatIsTaken) {
  auto [sender, receiver] = make_channel<std::string>(1);
  std::string first = "first";
  std::string second = "second";
  EXPECT_TRUE(sender.offer(first));
  EXPECT_FALSE(sender.offer(second));  // full: left as it was
  // A refused value has to be intact, so that the caller can offer the same object again.
  EXPECT_EQ(second, "second");
  bool closed = false;
  EXPECT_EQ(receiver.try_receive(closed), "first");
}

TEST(Channel, ReadinessIsSignalledOnceForAnItemOrTheEnd) {
  auto [sender, receiver] = make_channel<int>(4);
  int calls = 0;
  // True means the callback is armed. False means an item is queued or the senders are gone, so
  // the caller should receive instead of waiting for a call.
  ASSERT_TRUE(receiver.notify_when_ready([&] { ++calls; }));
  EXPECT_EQ(calls, 0);
  sender.try_send(7);
  sender.try_send(8);
  EXPECT_EQ(calls, 1);  // once, not per item
  // With an item queued there is nothing to wait for.
  EXPECT_FALSE(receiver.notify_when_ready([&] { ++calls; }));
  bool closed = false;
  // These two calls take the 7 and the 8, since the callback can be armed again only on an empty
  // channel.
  receiver.try_receive(closed);
  receiver.try_receive(closed);

  auto copy = sender;
  ASSERT_TRUE(receiver.notify_when_ready([&] { ++calls; }));
  // A count still at 1 afterwards also shows that the callback refused above was not kept.
  sender.reset();
  EXPECT_EQ(calls, 1);  // another sender is left
  // The end of the channel counts as readiness too, so the last sender's going raises the count to
  // 2.
  copy.reset();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(receiver.notify_when_ready([&] { ++calls; }));
}

TEST(Channel, ReadinessComesFromAWaitingSendToo) {
  Runtime rt(2);
  auto [sender, receiver] = make_channel<int>(1);
  // Atomic because the send, and the callback with it, may run on a thread of the run time.
  std::atomic<int> calls = 0;
  ASSERT_TRUE(receiver.notify_when_ready([&] { ++calls; }));
  rt.block_on([&, s = sender]() -> awaitable<void> { co_await s.async_send(5, use_awaitable); }());
  // The original sender is still alive, so this one call comes from the item and not from the end
  // of the channel.
  EXPECT_EQ(calls.load(), 1);
  bool closed = false;
  EXPECT_EQ(receiver.try_receive(closed), 5);
}

// The response of a request is taken by a task on one thread while the owner may give up on it
// from another: close() ends the wait without touching the waiter's handle, and no later wait
// hangs on senders that are still alive.
TEST(Channel, CloseEndsAWaitingReceiveAndEveryLaterOneWhileSendersLive) {
  Runtime rt(2);
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed before the wait" : "closed during the wait");
    auto [tx, rx] = make_channel<int>(1);
    // Shared, so that the task and this thread, which calls close(), use the same live receiver.
    auto receiver = std::make_shared<Receiver<int>>(std::move(rx));
    if (close_first) receiver->close();
    // The 5s limit turns a hang into an empty result that the assertion below reports, instead of
    // blocking get() for good.
    auto waits = boost::asio::co_spawn(
        rt.executor(),
        with_timeout(
            [](std::shared_ptr<Receiver<int>> r) -> awaitable<std::pair<std::optional<int>, std::optional<int>>> {
              auto first = co_await r->async_receive(use_awaitable);
              auto second = co_await r->async_receive(use_awaitable);
              co_return std::pair{first, second};
            }(receiver),
            5s),
        boost::asio::use_future);
    // The task may or may not have reached its first receive by now; the results have to be the
    // same either way.
    if (!close_first) receiver->close();
    // The outer optional tells whether the limit was kept, the inner pair what the two receives
    // returned.
    const auto both = waits.get();
    ASSERT_TRUE(both.has_value()) << "a receive still waited after close()";
    EXPECT_FALSE(both->first.has_value());
    EXPECT_FALSE(both->second.has_value());
    EXPECT_FALSE(tx.try_send(1));
    // `tx` has lived through the whole round, so the receives ended because of close() and not for
    // want of senders.
    EXPECT_FALSE(tx.receiver_alive());
  }
}

TEST(Oneshot, DroppedSenderIsObservable) {
  Runtime rt(1);
  auto value = rt.block_on([]() -> awaitable<std::optional<std::string>> {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto gone = std::move(tx); }
    // The block above destroyed the sender without a send, so this ends with nullopt instead of
    // waiting.
    co_return co_await rx.async_receive(use_awaitable);
  }());
  EXPECT_FALSE(value.has_value());
}

TEST(Oneshot, ValueArrivesAndLateSendAfterReceiverGoneIsDiscarded) {
  Runtime rt(2);
  auto [tx, rx] = make_oneshot<int>();
  auto waiting = boost::asio::co_spawn(
      rt.executor(), [&]() -> awaitable<std::optional<int>> { co_return co_await rx.async_receive(use_awaitable); },
      boost::asio::use_future);
  // Nothing orders this against the start of the receive: the value has to arrive whether it comes
  // first or second.
  EXPECT_TRUE(tx.send(42));
  EXPECT_EQ(waiting.get(), 42);

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(Timeout, CancelsAWaitingReceive) {
  Runtime rt(2);
  auto [tx, rx] = make_oneshot<int>();
  auto start = std::chrono::steady_clock::now();
  auto got = rt.block_on(with_timeout(rx.async_receive(use_awaitable), 40ms));
  // `got` wraps the receive's own optional; the outer one is empty because the limit passed while
  // `tx` was still alive.
  EXPECT_FALSE(got.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  // The receiver is still usable after a cancelled wait.
  EXPECT_TRUE(tx.send(5));
  auto again = rt.block_on(rx.async_receive(use_awaitable));
  EXPECT_EQ(again, 5);
}

}  // namespace
}  // namespace quibex::async

namespace quibex::async {
namespace {

TEST(Timeout, AnExceptionOfTheTaskReachesTheCallerAtOnce) {
  Runtime rt(2);
  auto failing = []() -> boost::asio::awaitable<int> {
    // The short sleep suspends the task, so the exception is thrown from a resumed coroutine and
    // not on its first step.
    co_await sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("broken");
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(rt.block_on(with_timeout(failing(), std::chrono::seconds(5))), std::runtime_error);
  // Well below the 5 s limit, so a pass shows that the exception did not wait for the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quibex::async
