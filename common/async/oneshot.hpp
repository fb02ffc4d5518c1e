#pragma once
// A one-shot reply: one value from one sender to one waiting receiver. A sender dropped
// without sending is observable (the receiver gets nullopt); a value sent after the
// receiver has gone is discarded, which is the normal case for a caller that gave up.

#include "common/async/channel.hpp"

namespace quibex::async {

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // Never waits. False when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!sender_) return false;
    const bool delivered = sender_.try_send(std::move(value));
    sender_.reset();
    return delivered;
  }

  bool receiver_alive() const { return sender_.receiver_alive(); }
  explicit operator bool() const { return static_cast<bool>(sender_); }

 private:
  Sender<T> sender_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}

  // Completes with the value, or nullopt when the sender was dropped unanswered.
  template <class Token>
  auto async_receive(Token&& token) {
    return receiver_.async_receive(std::forward<Token>(token));
  }

  // The value if it was sent already; `closed` is set when none was and none can come any more.
  std::optional<T> try_receive(bool& closed) { return receiver_.try_receive(closed); }

 private:
  Receiver<T> receiver_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto [sender, receiver] = make_channel<T>(1);
  return {OneshotSender<T>(std::move(sender)), OneshotReceiver<T>(std::move(receiver))};
}

}  // namespace quibex::async
