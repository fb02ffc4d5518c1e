// The run time deals long-lived work out over single-threaded contexts, and goes away cleanly
// however that work is tangled across them.

#include "common/async/runtime.hpp"
#include "common/async/spread_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace quibex::async {
namespace {

using boost::asio::any_io_executor;
namespace asio = boost::asio;

const void* context_of(const any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// The thread that runs a handler posted to `executor`.
std::thread::id thread_of(const any_io_executor& executor) {
  std::promise<std::thread::id> ran;
  asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

// Work that, when dropped unrun, hands the rest of a chain to the next executor, the way a
// channel's last sender wakes its receiver's strand.
struct HandOnWhenDropped {
  std::vector<any_io_executor> path;
  std::shared_ptr<int> tail;
  HandOnWhenDropped(std::vector<any_io_executor> rest, std::shared_ptr<int> last)
      : path(std::move(rest)), tail(std::move(last)) {}
  HandOnWhenDropped(HandOnWhenDropped&&) = default;
  ~HandOnWhenDropped() {
    if (path.empty()) return;
    auto next = path.front();
    path.erase(path.begin());
    asio::post(next, [rest = HandOnWhenDropped(std::move(path), std::move(tail))] {});
  }
};

asio::awaitable<void> wait_for_timer(any_io_executor timer_on, std::shared_ptr<int> state, std::promise<void>& started) {
  asio::steady_timer timer(timer_on, std::chrono::hours(1));
  started.set_value();
  co_await timer.async_wait(asio::use_awaitable);
  ++*state;
}

TEST(Runtime, SpreadWorkGoesToEachSingleThreadedContextInTurn) {
  Runtime rt(3);
  const any_io_executor shared = rt.executor();
  std::set<const void*> contexts;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    const auto spread = spread_executor(shared);
    ASSERT_NE(context_of(spread), context_of(shared));
    contexts.insert(context_of(spread));
    // One thread serves each: everything posted there runs on the same one.
    const auto first = thread_of(spread);
    EXPECT_EQ(thread_of(spread), first);
    threads.insert(first);
  }
  EXPECT_EQ(contexts.size(), 3u);
  EXPECT_EQ(threads.size(), 3u);
  // Work spread from a spread context goes on in turn, never to the shared one.
  const auto again = spread_executor(spread_executor(shared));
  EXPECT_TRUE(contexts.contains(context_of(again)));
}

TEST(Runtime, OutsideARunTimeSpreadWorkStaysWhereItWasAsked) {
  asio::io_context plain;
  const any_io_executor near = plain.get_executor();
  EXPECT_EQ(context_of(spread_executor(near)), context_of(near));
}

// A task left waiting on one context for a timer of another, in both directions: whichever
// context goes first, the other's task must not reach into it while being dropped, and every
// such task is dropped.
TEST(Runtime, GoesAwayWithTasksWaitingOnEachOthersContexts) {
  for (int order = 0; order < 2; ++order) {
    std::weak_ptr<int> task_state;
    {
      Runtime rt(2);
      const auto first = spread_executor(rt.executor());
      const auto second = spread_executor(rt.executor());
      const auto& waiting_on = order == 0 ? first : second;
      const auto& timer_on = order == 0 ? second : first;
      auto state = std::make_shared<int>(order);
      task_state = state;
      std::promise<void> started;
      asio::co_spawn(waiting_on, wait_for_timer(timer_on, std::move(state), started), asio::detached);
      started.get_future().wait();
    }
    EXPECT_TRUE(task_state.expired()) << "order " << order;
  }
}

// A task dropped on one context hands work to a strand of another, whose dropping hands work
// back, and so on: each piece is dropped while the context it is handed to still exists (it
// once reached into a destroyed strand and hung on a freed mutex).
TEST(Runtime, GoesAwayWhenDroppedWorkHandsWorkBackAndForth) {
  std::weak_ptr<int> tail_state;
  {
    Runtime rt(2);
    const any_io_executor shared = rt.executor();
    const any_io_executor elsewhere = asio::make_strand(spread_executor(shared));
    auto tail = std::make_shared<int>(0);
    tail_state = tail;
    std::promise<void> started;
    auto chain = HandOnWhenDropped({elsewhere, shared, elsewhere, shared}, std::move(tail));
    asio::co_spawn(
        shared,
        []([[maybe_unused]] HandOnWhenDropped held, std::promise<void>& started) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          started.set_value();
          co_await timer.async_wait(asio::use_awaitable);
        }(std::move(chain), started),
        asio::detached);
    started.get_future().wait();
  }
  EXPECT_TRUE(tail_state.expired());
}

}  // namespace
}  // namespace quibex::async
