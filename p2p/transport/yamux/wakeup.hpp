#pragma once
// A wake-up call for one waiting coroutine at a time, safe to ring from any thread.
//
// Waiters check their condition under the session's lock and wait only after releasing it;
// a ring that comes in between is kept (the channel holds one token), so it is never lost.
// A waiter may therefore wake without cause and must check again.

#include "common/async/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quibex::p2p::yamux {

class Wakeup {
 public:
  Wakeup() {
    auto [sender, receiver] = async::make_channel<bool>(1);
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
  }

  void ring() { sender_.try_send(true); }
  // A handle that rings this wake-up later, also after it is gone.
  async::Sender<bool> ringer() const { return sender_; }

  boost::asio::awaitable<void> wait() { co_await receiver_.async_receive(boost::asio::use_awaitable); }

 private:
  async::Sender<bool> sender_;
  async::Receiver<bool> receiver_;
};

}  // namespace quibex::p2p::yamux
