/*
 * Checks that the coroutine mutex keeps other holders out across suspensions and threads, and that
 * waiters are served in order of arrival. In both tests a parent coroutine spawns detached tasks
 * that report through a channel. The parent receives one message per task before it finishes, so
 * the checks after block_on see all their entries.
 */
#include "common/async/async_mutex.hpp"
#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace quibex::async {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

TEST(AsyncMutex, OneHolderAtATimeAcrossSuspensionsOnManyThreads) {
  Runtime rt(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entries{0};
  constexpr int kTasks = 8;
  constexpr int kRounds = 5;
  rt.block_on([&]() -> awaitable<void> {
    // Room for one message per task, so no task has to wait to report.
    auto [done_tx, done_rx] = make_channel<int>(kTasks);
    for (int task = 0; task < kTasks; ++task) {
      // Everything the task uses travels as a parameter: a coroutine lambda's captures die
      // with the lambda, before the task ends.
      boost::asio::co_spawn(
          rt.executor(),
          [](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& overlaps, std::atomic<int>& entries,
             Sender<int> done) -> awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
              auto guard = co_await mutex.lock();
              // A lone holder raises the count from 0 to 1; a second one would see 2 and record an
              // overlap.
              if (++inside != 1) ++overlaps;
              ++entries;
              // Held while suspended, giving the run time a turn: the others must keep waiting.
              co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
              // The guard lives until the end of this iteration, so the count drops before the
              // next holder can raise it.
              --inside;
            }
            co_await done.async_send(1, use_awaitable);
          }(mutex, inside, overlaps, entries, done_tx),
          boost::asio::detached);
    }
    // Drops the parent's own sender; otherwise the channel could not end, and the receives below
    // would hang if a task went away without reporting.
    done_tx.reset();
    for (int finished = 0; finished < kTasks; ++finished) EXPECT_TRUE(co_await done_rx.async_receive(use_awaitable));
  }());
  EXPECT_EQ(overlaps.load(), 0);
  // 8 tasks of 5 rounds give 40 entries, so an absence of overlaps cannot come from rounds that
  // never ran.
  EXPECT_EQ(entries.load(), kTasks * kRounds);
}

TEST(AsyncMutex, WaitersGetItInTheOrderTheyCame) {
  Runtime rt(1);
  AsyncMutex mutex;
  std::vector<int> order;
  rt.block_on([&]() -> awaitable<void> {
    auto [done_tx, done_rx] = make_channel<int>(3);
    // Taken before the tasks start, so that all three have to queue instead of passing straight
    // through.
    auto guard = co_await mutex.lock();
    for (int id = 1; id <= 3; ++id) {
      // Started inline on this one thread, each is queued on the mutex before the next.
      boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          [](AsyncMutex& mutex, std::vector<int>& order, int id, Sender<int> done) -> awaitable<void> {
            auto mine = co_await mutex.lock();
            order.push_back(id);
            co_await done.async_send(id, use_awaitable);
          }(mutex, order, id, done_tx),
          boost::asio::detached);
    }
    done_tx.reset();
    EXPECT_TRUE(order.empty());
    { auto released = std::move(guard); }
    // The block above destroyed the moved guard and so released the mutex; suspending here gives
    // the single thread to the waiters.
    for (int finished = 0; finished < 3; ++finished) EXPECT_TRUE(co_await done_rx.async_receive(use_awaitable));
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quibex::async
