#pragma once
// The multi-threaded run time: a shared io_context served by one worker thread per logical
// processor, beside as many single-threaded contexts over which long-lived work with its own
// I/O (a node, a connection) is dealt out (see spread_executor.hpp); and the bridge that lets
// synchronous code drive one task to completion.
//
// Work on a single-threaded context never waits for another thread to wake when it hands
// over to a strand of the same context; nothing that runs there may block, as nothing else
// would serve that context meanwhile. The shared context is where a task may block.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cassert>
#include <memory>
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

  boost::asio::io_context::executor_type executor() { return shared_.context.get_executor(); }
  boost::asio::io_context& context() { return shared_.context; }
  bool running_in_this_thread();

  // Runs the task on the workers and waits for it on the calling thread, which must not
  // be one of the workers (that would wait for itself).
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    assert(!running_in_this_thread() && "block_on called from a run-time worker");
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      return boost::asio::co_spawn(context(), std::move(task), boost::asio::use_future).get();
    } else {
      // A future's value must be default-constructible; results without a default travel boxed.
      auto boxed = boost::asio::co_spawn(context(), box(std::move(task)), boost::asio::use_future).get();
      return std::move(*boxed);
    }
  }

 private:
  template <class T>
  static boost::asio::awaitable<std::optional<T>> box(boost::asio::awaitable<T> task) {
    auto value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
  }

  // Shut down apart from its destruction: the tasks still pending on one context may hold
  // sockets and timers of another, so every context drops its tasks before any is destroyed.
  struct Context : boost::asio::io_context {
    explicit Context(int concurrency) : io_context(concurrency) {}
    using io_context::shutdown;
  };
  struct Workers {
    explicit Workers(int concurrency) : context(concurrency) {}
    Context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
  };

  boost::asio::any_io_executor next_single_threaded();

  Workers shared_;
  std::vector<std::unique_ptr<Workers>> single_threaded_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace quibex::async
