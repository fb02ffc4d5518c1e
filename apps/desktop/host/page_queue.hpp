#pragma once
// The one way into the window's thread: deliveries queued from any thread run there in the
// order they were queued. Queuing never waits for the window's thread.

#include <deque>
#include <functional>
#include <mutex>

namespace quibex::desktop::host {

class PageQueue {
 public:
  using Delivery = std::function<void()>;

  PageQueue() = default;
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  // Runs `delivery` on the thread of the default main context, after everything queued before.
  // The queue must live as long as that main loop runs.
  void push(Delivery delivery);

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<Delivery> pending_;
  bool scheduled_ = false;
};

}  // namespace quibex::desktop::host
