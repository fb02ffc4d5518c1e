#pragma once
// Room for a bounded number of tasks at once, taken by one owner that waits for a free slot
// before it starts the next task, and given back by the tasks as they end, from any thread.

#include "common/async/oneshot.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace quibex::async {

class TaskSlots : public std::enable_shared_from_this<TaskSlots> {
 public:
  // A taken slot; dropping it gives the slot back.
  class Slot {
   public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot() {
      if (owner_) owner_->release();
    }

   private:
    friend class TaskSlots;
    explicit Slot(std::shared_ptr<TaskSlots> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<TaskSlots> owner_;
  };

  static std::shared_ptr<TaskSlots> create(std::size_t limit) {
    return std::shared_ptr<TaskSlots>(new TaskSlots(limit));
  }

  // Waits while every slot is taken. Only one caller may wait at a time.
  boost::asio::awaitable<Slot> take() {
    OneshotReceiver<bool> handed_over;
    {
      std::lock_guard lock(mutex_);
      if (taken_ < limit_) {
        ++taken_;
        co_return Slot(shared_from_this());
      }
      auto [sender, receiver] = make_oneshot<bool>();
      waiter_.emplace(std::move(sender));
      handed_over = std::move(receiver);
    }
    co_await handed_over.async_receive(boost::asio::use_awaitable);
    co_return Slot(shared_from_this());
  }

  std::size_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  explicit TaskSlots(std::size_t limit) : limit_(limit) {}

  // A waiting owner gets the slot itself, so the count stays as it is.
  void release() {
    std::lock_guard lock(mutex_);
    if (waiter_) {
      waiter_->send(true);
      waiter_.reset();
    } else {
      --taken_;
    }
  }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;
  std::optional<OneshotSender<bool>> waiter_;
};

}  // namespace quibex::async
