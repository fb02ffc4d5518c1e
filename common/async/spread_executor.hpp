#pragma once
// Long-lived work that carries its own I/O (a connection) runs best on one thread from socket
// to caller: every hand-off to another thread costs a wake-up. A run time made of several
// single-threaded contexts lets such work be spread over its threads, each piece staying on
// the thread it was given.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <functional>

namespace quibex::async {

// Marks a context as one of a run time's; `next` picks the context the next piece of spread
// work goes to.
class SpreadService : public boost::asio::execution_context::service {
 public:
  using key_type = SpreadService;
  static inline boost::asio::execution_context::id id;

  explicit SpreadService(boost::asio::execution_context& owner) : service(owner) {}
  void attach(std::function<boost::asio::any_io_executor()> next) { next_ = std::move(next); }
  boost::asio::any_io_executor next() const { return next_ ? next_() : boost::asio::any_io_executor(); }

 private:
  void shutdown() override { next_ = nullptr; }
  std::function<boost::asio::any_io_executor()> next_;
};

// The executor a new piece of spread work should own: the next context of the run time that
// `near` belongs to, or `near` itself when its context is no such run time's.
boost::asio::any_io_executor spread_executor(const boost::asio::any_io_executor& near);

}  // namespace quibex::async
