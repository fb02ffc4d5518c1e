#pragma once
// Pauses and time limits for coroutines.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace quibex::async {

using Duration = std::chrono::steady_clock::duration;

boost::asio::awaitable<void> sleep_for(Duration duration);

namespace detail {

// Runs the task until it finishes or the limit passes, cancelling it on expiry; true when it
// finished in time. An exception of the task reaches the caller. The race itself is compiled
// once, here, and not once per result type: every value travels through `store_into`.
boost::asio::awaitable<bool> run_within(boost::asio::awaitable<void> task, Duration limit);

// The race waits for both of its branches, so `out` outlives the task.
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

// Runs the task until it finishes or the limit passes; on expiry the task is cancelled and
// nullopt is returned. An exception of the task reaches the caller.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> task, Duration limit) {
  std::optional<T> value;
  const bool finished = co_await detail::run_within(detail::store_into(std::move(task), value), limit);
  if (!finished) co_return std::nullopt;
  co_return value;
}

// The same for a task without a value: true when it finished in time.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> task, Duration limit) {
  return detail::run_within(std::move(task), limit);
}

}  // namespace quibex::async
