#pragma once
// The multi-threaded run time: one io_context, one worker thread per logical processor,
// and the bridge that lets synchronous code drive one task to completion.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cassert>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quibex::async {

class Runtime {
 public:
  // Zero threads means one per logical processor.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }
  bool running_in_this_thread() { return context_.get_executor().running_in_this_thread(); }

  // Runs the task on the workers and waits for it on the calling thread, which must not
  // be one of the workers (that would wait for itself).
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    assert(!running_in_this_thread() && "block_on called from a run-time worker");
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
    } else {
      // A future's value must be default-constructible; results without a default travel boxed.
      auto boxed = boost::asio::co_spawn(context_, box(std::move(task)), boost::asio::use_future).get();
      return std::move(*boxed);
    }
  }

 private:
  template <class T>
  static boost::asio::awaitable<std::optional<T>> box(boost::asio::awaitable<T> task) {
    auto value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
  }

  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace quibex::async
