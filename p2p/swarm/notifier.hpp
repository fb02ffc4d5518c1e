#pragma once
// Wakes the one coroutine that waits for news. Strand-bound: every call comes from the
// executor's strand, so a notification can never slip between a check and the wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quibex::p2p::detail {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor strand) : timer_(std::move(strand)) {}

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  // Returns at once when notified since the last wait, else at the next notification, at
  // `deadline` or at cancel().
  boost::asio::awaitable<void> wait(
      boost::asio::steady_timer::time_point deadline = boost::asio::steady_timer::time_point::max()) {
    while (!pending_ && !cancelled_ && boost::asio::steady_timer::clock_type::now() < deadline) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    pending_ = false;
  }

  // Releases the waiter for good.
  void cancel() {
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
  bool cancelled_ = false;
};

}  // namespace quibex::p2p::detail
