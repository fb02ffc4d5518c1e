#pragma once
// A mutex for coroutines: acquired by awaiting, so a task that waits for it frees its thread,
// and it may stay held across suspension points. Waiters are served in the order they came.
// A wait for it cannot be cancelled.

#include "common/async/channel.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace quibex::async {

class AsyncMutex {
 public:
  // Ownership of the mutex; dropping it lets the next waiter in.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The guard must not outlive the mutex.
  boost::asio::awaitable<Guard> lock();

 private:
  using Waiter = detail::PendingHandler<boost::system::error_code>;

  template <class Token>
  auto acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          Waiter waiter(std::move(handler));
          {
            std::lock_guard lock(mutex_);
            if (locked_) {
              waiters_.push_back(std::move(waiter));
              return;
            }
            locked_ = true;
          }
          std::move(waiter).complete(boost::system::error_code{});
        },
        token);
  }

  // Hands the mutex straight to the first waiter, so no newcomer can slip in between.
  void unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    std::move(next).complete(boost::system::error_code{});
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

inline boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await acquire(boost::asio::use_awaitable);
  co_return Guard(this);
}

}  // namespace quibex::async
