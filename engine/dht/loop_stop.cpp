/*
 * Lets callers ask the loop to end and wait for it, each behind a oneshot sender that ended()
 * later drops.
 */
#include "engine/dht/loop_stop.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quibex::engine {

boost::asio::awaitable<void> LoopStop::stop_and_wait(std::shared_ptr<LoopStop> self) {
  async::OneshotReceiver<Ended> end;
  {
    // Checking ended_ and parking the sender under one lock keeps ended() from slipping in between
    // and leaving this call waiting forever.
    std::lock_guard lock(self->mutex_);
    if (self->ended_) co_return;
    auto [sender, receiver] = async::make_oneshot<Ended>();
    self->waiting_.push_back(std::move(sender));
    end = std::move(receiver);
  }
  self->requested_.store(true);
  self->wake_();
  (void)co_await end.async_receive(boost::asio::use_awaitable);
}

void LoopStop::ended() {
  std::vector<async::OneshotSender<Ended>> waiting;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    waiting.swap(waiting_);
  }
  // Dropping the senders, outside the lock, releases their receivers.
}

}  // namespace quibex::engine
