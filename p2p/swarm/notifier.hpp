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

  // Returns at once when notified since the last wait, else at the next notification (or
  // cancel()).
  boost::asio::awaitable<void> wait() {
    while (!pending_ && !cancelled_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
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
