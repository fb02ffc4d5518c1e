#include "apps/desktop/host/page_queue.hpp"

#include <glib.h>

#include <utility>

namespace quibex::desktop::host {

void PageQueue::push(Delivery delivery) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(delivery));
    schedule = !std::exchange(scheduled_, true);
  }
  // One wake-up for a whole batch: the drain takes everything queued until it runs.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &PageQueue::drain, this, nullptr);
}

int PageQueue::drain(void* self) {
  auto& queue = *static_cast<PageQueue*>(self);
  std::deque<Delivery> batch;
  {
    std::lock_guard lock(queue.mutex_);
    batch.swap(queue.pending_);
    queue.scheduled_ = false;
  }
  for (auto& delivery : batch) delivery();
  return G_SOURCE_REMOVE;
}

}  // namespace quibex::desktop::host
