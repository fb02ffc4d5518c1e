#pragma once
// Room for a bounded number of tasks at once: a slot is taken before a task starts, when one
// is free, and given back when the task ends, from whatever thread it ends on.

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

  // Nothing while every slot is taken.
  std::optional<Slot> try_take() {
    std::lock_guard lock(mutex_);
    if (taken_ == limit_) return std::nullopt;
    ++taken_;
    return Slot(shared_from_this());
  }

 private:
  explicit TaskSlots(std::size_t limit) : limit_(limit) {}

  void release() {
    std::lock_guard lock(mutex_);
    --taken_;
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::size_t taken_ = 0;
};

}  // namespace quibex::async
