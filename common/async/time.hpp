#pragma once
// Pauses and time limits for coroutines.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

namespace quibex::async {

using Duration = std::chrono::steady_clock::duration;

inline boost::asio::awaitable<void> sleep_for(Duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs the task until it finishes or the limit passes; on expiry the task is cancelled and
// nullopt (or false, for a task without a value) is returned.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> task, Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> task, Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
  co_return outcome.index() == 0;
}

}  // namespace quibex::async
