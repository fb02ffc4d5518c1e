#include "common/async/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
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

// What the task and its timer share, on the strand where both run: whichever ends first
// settles the race. The task's end does not wait for the timer's cancelled wait to come back;
// that wait keeps the race alive by itself and finds it settled.
struct Race {
  explicit Race(const boost::asio::any_io_executor& strand) : timer(strand) {}
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal cancel;  // into the task: the expiry and the caller's cancellation
  bool settled = false;
  bool expired = false;
};

boost::asio::awaitable<Captured> run_racing(std::shared_ptr<Race> race, boost::asio::awaitable<void> task) {
  auto captured = co_await capture(std::move(task));
  race->settled = true;
  race->timer.cancel();
  co_return captured;
}

}  // namespace

// The task runs on a strand of the caller's executor, beside its timer, so that an expiry and
// the task's end never meet on two threads; cancellation signals are not safe across threads.
//
// Once the task ends, its own completion resumes the caller, on the thread where it ended. A
// race that waited for the cancelled timer as well would resume wherever that wait's end was
// taken up: on a run time of several threads, usually another thread, woken for it.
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
  const boost::asio::any_io_executor strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto race = std::make_shared<Race>(strand);
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([race, strand](boost::asio::cancellation_type type) {
      boost::asio::post(strand, [race, type] {
        if (!race->settled) race->cancel.emit(type);
      });
    });
  }
  race->timer.expires_after(limit);
  race->timer.async_wait([race](boost::system::error_code error) {
    if (error || race->settled) return;
    race->settled = true;
    race->expired = true;
    race->cancel.emit(boost::asio::cancellation_type::all);
  });
  auto token = boost::asio::bind_cancellation_slot(race->cancel.slot(), boost::asio::use_awaitable);
  auto captured = co_await boost::asio::co_spawn(strand, run_racing(race, std::move(task)), std::move(token));
  if (caller.is_connected()) caller.clear();
  // Deferred: this thread clears it after its turn, where a post would wake another for it.
  boost::asio::defer(strand, [race] { race->cancel.slot().clear(); });
  if (race->expired) co_return false;
  if (captured.error) std::rethrow_exception(captured.error);
  co_return true;
}
#pragma GCC diagnostic pop

}  // namespace detail
}  // namespace quibex::async
