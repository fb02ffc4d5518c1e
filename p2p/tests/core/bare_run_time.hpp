#pragma once
// Threads running one io_context with no work guard: each run() returns only once no task,
// timer or socket operation is left, which is how a test sees that something it stopped left
// nothing behind.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quibex::p2p::test {

class BareRunTime {
 public:
  explicit BareRunTime(unsigned threads) : context_(static_cast<int>(threads)), threads_(threads) {}
  ~BareRunTime() {
    context_.stop();
    for (auto& worker : workers_) worker.join();
  }
  BareRunTime(const BareRunTime&) = delete;
  BareRunTime& operator=(const BareRunTime&) = delete;

  // Queue the first work before start(), or run() finds nothing to do and returns at once.
  template <class Task>
  std::future<void> spawn(Task task) {
    return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
  }

  void start() {
    for (unsigned i = 0; i < threads_; ++i) {
      workers_.emplace_back([this] {
        context_.run();
        std::lock_guard lock(mutex_);
        ++returned_;
        idle_.notify_all();
      });
    }
  }

  // True once every thread's run() has returned, within `limit`.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return returned_ == threads_; });
  }

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned returned_ = 0;
};

}  // namespace quibex::p2p::test
