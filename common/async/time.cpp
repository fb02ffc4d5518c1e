#include "common/async/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace quibex::async {

boost::asio::awaitable<void> sleep_for(Duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {
namespace {

// The task's exception travels as a value, so that the race never mistakes a task that threw
// for one that lost to the timer.
struct Captured {
  std::exception_ptr error;
};

boost::asio::awaitable<Captured> capture(boost::asio::awaitable<void> task) {
  try {
    co_await std::move(task);
    co_return Captured{};
  } catch (...) {
    co_return Captured{std::current_exception()};
  }
}

// The timer takes part as a plain operation rather than as a coroutine of its own: every
// exchange on the network runs within a limit, and a timer coroutine would cost a frame and
// a thrown "operation aborted" each time the task wins.
boost::asio::awaitable<std::optional<Captured>> first_of(boost::asio::awaitable<void> task, Duration limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  auto [order, spawn_error, captured, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, capture(std::move(task)), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  // A timer that ended without expiring was cancelled with the caller: the task's own ending,
  // cancelled too, is the answer then.
  if (order[0] != 0 && !timer_error) co_return std::nullopt;
  if (spawn_error) co_return Captured{spawn_error};
  co_return captured;
}

}  // namespace

// The race completes its branches and cancels the loser from whichever threads the branches
// finish on, and its cancellation signals are not safe across threads; on a run time of
// several threads the task and the timer could finish at once on two of them. On a strand
// of the caller's executor they take turns.
//
// The caller's cancellation must reach the task on that strand too. Asio's own hand-over to
// another executor posts a pointer into the caller's slot, which is gone once the task has
// finished and the caller moved on; here the signal is shared by everything that may still
// emit it, and the strand is where it is emitted and where it is finally cleared.
//
// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it
// inlines this frame, and warns about a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> run_within(boost::asio::awaitable<void> task, Duration limit) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto forward = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([forward, strand](boost::asio::cancellation_type type) {
      boost::asio::post(strand, [forward, type] { forward->emit(type); });
    });
  }
  auto token = boost::asio::bind_cancellation_slot(forward->slot(), boost::asio::use_awaitable);
  auto first = co_await boost::asio::co_spawn(strand, first_of(std::move(task), limit), std::move(token));
  if (caller.is_connected()) caller.clear();
  boost::asio::post(strand, [forward] { forward->slot().clear(); });
  if (!first) co_return false;
  if (first->error) std::rethrow_exception(first->error);
  co_return true;
}
#pragma GCC diagnostic pop

}  // namespace detail
}  // namespace quibex::async
