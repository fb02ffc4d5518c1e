// Time limits raced on a run time of several threads, where the task and the timer can
// finish on two threads at once; run under ThreadSanitizer this shows any unguarded race.

#include "common/async/runtime.hpp"
#include "common/async/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quibex::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<int> answer_after(Duration pause, int value) {
  co_await sleep_for(pause);
  co_return value;
}

awaitable<void> fail_after(Duration pause) {
  co_await sleep_for(pause);
  throw std::runtime_error("task failed");
}

TEST(WithTimeout, ManyRacesOnFourThreadsEachEndTheRightWay) {
  Runtime rt(4);
  std::atomic<int> finished{0}, expired{0}, failed{0}, wrong{0};
  auto one = [&](int i) -> awaitable<void> {
    // Task and limit end at about the same time in a third of the races.
    switch (i % 3) {
      case 0: {
        const auto got = co_await with_timeout(answer_after(0ms, i), 5s);
        if (got == std::optional<int>(i)) ++finished; else ++wrong;
        break;
      }
      case 1: {
        const auto got = co_await with_timeout(answer_after(10s, i), 1ms);
        if (!got) ++expired; else ++wrong;
        break;
      }
      default: {
        try {
          co_await with_timeout(answer_after(1ms, i), 1ms);
          co_await with_timeout(fail_after(0ms), 5s);
          ++wrong;
        } catch (const std::runtime_error&) {
          ++failed;
        }
      }
    }
  };
  constexpr int kRaces = 600;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kRaces; ++i) done.push_back(boost::asio::co_spawn(rt.executor(), one(i), boost::asio::use_future));
  for (auto& future : done) ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  for (auto& future : done) future.get();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(finished.load(), kRaces / 3);
  EXPECT_EQ(expired.load(), kRaces / 3);
  EXPECT_EQ(failed.load(), kRaces / 3);
}

// The caller is cancelled about when its task ends, and moves on to another wait. The task
// runs on a strand of its own, so the cancellation crosses executors; it once reached a
// hand-over that was already freed.
awaitable<void> cancelled_caller(Duration task_pause, std::atomic<int>& finished, std::atomic<int>& aborted) {
  try {
    const auto got = co_await with_timeout(answer_after(task_pause, 1), 20s);
    if (got) ++finished;
  } catch (const boost::system::system_error&) {
    ++aborted;
  }
  try {
    co_await sleep_for(1ms);
  } catch (const boost::system::system_error&) {
  }
}

TEST(WithTimeout, TheCallersCancellationReachesTheTaskAndNeverOutlivesIt) {
  Runtime rt(4);
  struct Case {
    Duration task_pause;
    Duration cancel_after;
    int races;
  };
  // Cancelled while the task sleeps long: every race is cut short. Cancelled about when the
  // task ends: either outcome, but each race ends once and nothing is touched after it.
  const std::vector<Case> cases = {{10s, 1ms, 50}, {1ms, 1ms, 1000}, {0ms, 0ms, 1000}};
  for (const auto& c : cases) {
    std::atomic<int> finished{0}, aborted{0};
    std::vector<std::future<void>> done;
    std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
    for (int i = 0; i < c.races; ++i) {
      auto strand = boost::asio::make_strand(rt.executor());
      auto signal = std::make_shared<boost::asio::cancellation_signal>();
      signals.push_back(signal);
      done.push_back(boost::asio::co_spawn(strand, cancelled_caller(c.task_pause, finished, aborted),
                                           boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future)));
      auto timer = std::make_shared<boost::asio::steady_timer>(strand, c.cancel_after);
      timer->async_wait([timer, signal](boost::system::error_code) { signal->emit(boost::asio::cancellation_type::terminal); });
    }
    for (auto& future : done) ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    for (auto& future : done) future.get();
    EXPECT_EQ(finished.load() + aborted.load(), c.races);
    if (c.task_pause > 1s) {
      EXPECT_EQ(aborted.load(), c.races);
    }
  }
}

// Each move to another thread costs a wake-up, and every exchange on the network runs within a
// limit: the caller goes on where its task ended, not wherever the cancelled timer's end is
// taken up.
TEST(WithTimeout, TheCallerGoesOnOnTheThreadWhereItsTaskEnded) {
  Runtime rt(4);
  auto races = []() -> awaitable<int> {
    int moved = 0;
    for (int i = 0; i < 200; ++i) {
      std::thread::id ended;
      // The task hands itself to the run time once, so that it may end on any of its threads.
      auto task = [&ended]() -> awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        ended = std::this_thread::get_id();
      };
      co_await with_timeout(task(), 5s);
      if (std::this_thread::get_id() != ended) ++moved;
    }
    co_return moved;
  };
  EXPECT_EQ(rt.block_on(races()), 0);
}

TEST(WithTimeout, AVoidTaskReportsWhetherItFinishedInTime) {
  Runtime rt(4);
  EXPECT_TRUE(rt.block_on(with_timeout(sleep_for(0ms), 1s)));
  EXPECT_FALSE(rt.block_on(with_timeout(sleep_for(1s), 5ms)));
}

}  // namespace
}  // namespace quibex::async
