#pragma once
// A bounded multi-producer, single-consumer channel for coroutines.
//
// Asio's experimental channels lose buffered items on close and cannot tell the
// consumer that every producer has gone, so this small one exists: a send fails only
// when the receiver is gone, a receive ends (nullopt) only when every sender is gone
// and the buffer is drained. Waiting operations honour per-operation cancellation,
// so a sender abandoned while it waits for room queues nothing.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quibex::async {

namespace detail {

using boost::system::error_code;

// A waiting operation's completion handler, type-erased but keeping the handler's own
// executor: completions are posted there, never run inline.
template <class... Args>
class PendingHandler {
 public:
  template <class Handler>
  explicit PendingHandler(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  template <class Cancel>
  void on_cancel(Cancel cancel) { impl_->on_cancel(std::function<void()>(std::move(cancel))); }

  void complete(Args... args) && { std::exchange(impl_, nullptr)->complete(std::move(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void on_cancel(std::function<void()> cancel) = 0;
    virtual void complete(Args... args) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void on_cancel(std::function<void()> cancel) override {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.assign([cancel = std::move(cancel)](boost::asio::cancellation_type) { cancel(); });
    }
    void complete(Args... args) override {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
      // A continuation of the completing thread's work: it runs there after the current
      // handler instead of waking another thread, so the hand-over costs no thread switch.
      boost::asio::defer(executor, boost::asio::append(std::move(handler), std::move(args)...));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  using SendHandler = PendingHandler<error_code, bool>;
  using ReceiveHandler = PendingHandler<error_code, std::optional<T>>;

  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void remove_sender() {
    std::optional<ReceiveHandler> closed_receiver;
    std::function<void()> ready;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) {
        ready = std::move(ready_);
        ready_ = nullptr;
        if (buffer_.empty() && receive_waiter_) {
          closed_receiver = std::move(receive_waiter_->handler);
          receive_waiter_.reset();
        }
      }
    }
    if (closed_receiver) complete(std::move(*closed_receiver), error_code{}, std::optional<T>{});
    signal_ready(ready);
  }

  // The receiver is gone: waiting senders fail, and whatever was queued is dropped.
  void close_receiver() {
    std::list<SendWaiter> senders;
    std::deque<T> dropped;
    std::optional<ReceiveHandler> receiver;
    std::function<void()> room;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      room = std::exchange(room_, nullptr);
      senders.swap(send_waiters_);
      dropped.swap(buffer_);
      if (receive_waiter_) {
        receiver = std::move(receive_waiter_->handler);
        receive_waiter_.reset();
      }
    }
    for (auto& waiter : senders) complete(std::move(waiter.handler), error_code{}, false);
    if (receiver) complete(std::move(*receiver), error_code{}, std::optional<T>{});
    signal_ready(room);
  }

  bool receiver_alive() const {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  // Queues without waiting; false when the receiver is gone or the buffer is full.
  bool try_send(T& value) {
    std::optional<ReceiveHandler> receiver;
    {
      std::unique_lock lock(mutex_);
      if (!receiver_alive_) return false;
      if (receive_waiter_) {
        receiver = std::move(receive_waiter_->handler);
        receive_waiter_.reset();
      } else if (buffer_.size() < capacity_) {
        buffer_.push_back(std::move(value));
        auto ready = std::exchange(ready_, nullptr);
        lock.unlock();
        signal_ready(ready);
        return true;
      } else {
        return false;
      }
    }
    complete(std::move(*receiver), error_code{}, std::optional<T>(std::move(value)));
    return true;
  }

  void start_send(T value, SendHandler handler) {
    std::optional<ReceiveHandler> receiver;
    std::function<void()> ready;
    bool accepted = false;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) {
        // Falls through to the completion below with false.
      } else if (receive_waiter_) {
        receiver = std::move(receive_waiter_->handler);
        receive_waiter_.reset();
        accepted = true;
      } else if (buffer_.size() < capacity_) {
        buffer_.push_back(std::move(value));
        ready = std::exchange(ready_, nullptr);
        accepted = true;
      } else {
        const auto id = next_id_++;
        handler.on_cancel([weak = this->weak_from_this(), id] {
          if (auto self = weak.lock()) self->cancel_send(id);
        });
        send_waiters_.push_back(SendWaiter{std::move(value), std::move(handler), id});
        return;
      }
    }
    if (receiver) complete(std::move(*receiver), error_code{}, std::optional<T>(std::move(value)));
    // The receiver hears of the item before the sender goes on, so nothing the sender does
    // next can overtake the news.
    signal_ready(ready);
    complete(std::move(handler), error_code{}, accepted);
  }

  void start_receive(ReceiveHandler handler) {
    std::optional<T> item;
    std::optional<SendHandler> released_sender;
    std::function<void()> room;
    {
      std::lock_guard lock(mutex_);
      item = take_locked(released_sender, room);
      if (!item && senders_ > 0 && receiver_alive_) {
        const auto id = next_id_++;
        handler.on_cancel([weak = this->weak_from_this(), id] {
          if (auto self = weak.lock()) self->cancel_receive(id);
        });
        receive_waiter_.emplace(ReceiveWaiter{std::move(handler), id});
        return;
      }
    }
    if (released_sender) complete(std::move(*released_sender), error_code{}, true);
    complete(std::move(handler), error_code{}, std::move(item));
    signal_ready(room);
  }

  // The next item without waiting; `closed` tells an empty channel from a finished one.
  std::optional<T> try_receive(bool& closed) {
    std::optional<T> item;
    std::optional<SendHandler> released_sender;
    std::function<void()> room;
    {
      std::lock_guard lock(mutex_);
      item = take_locked(released_sender, room);
      closed = !item && senders_ == 0;
    }
    if (released_sender) complete(std::move(*released_sender), error_code{}, true);
    signal_ready(room);
    return item;
  }

  // Arranges one call of `ready` when an item arrives or the last sender goes, from the
  // thread that causes it. Returns false, and never calls it, when that is already the case.
  bool notify_when_ready(std::function<void()> ready) {
    std::lock_guard lock(mutex_);
    if (!buffer_.empty() || !send_waiters_.empty() || senders_ == 0) return false;
    ready_ = std::move(ready);
    return true;
  }

  // Arranges one call of `room` when the receiver takes an item or goes, from the thread that
  // does it. Returns false, and never calls it, when there is room already or the receiver is
  // gone.
  bool notify_when_room(std::function<void()> room) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_ || buffer_.size() < capacity_) return false;
    room_ = std::move(room);
    return true;
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return buffer_.size() + send_waiters_.size();
  }

 private:
  // Takes the next item under the lock, moving a waiting sender's value into the freed room;
  // with an item taken, `room` is the sender's call to make, if one asked.
  std::optional<T> take_locked(std::optional<SendHandler>& released_sender, std::function<void()>& room) {
    std::optional<T> item;
    if (!buffer_.empty()) {
      item = std::move(buffer_.front());
      buffer_.pop_front();
      if (!send_waiters_.empty()) {
        auto& first = send_waiters_.front();
        buffer_.push_back(std::move(first.value));
        released_sender = std::move(first.handler);
        send_waiters_.pop_front();
      }
    } else if (!send_waiters_.empty()) {
      auto& first = send_waiters_.front();
      item = std::move(first.value);
      released_sender = std::move(first.handler);
      send_waiters_.pop_front();
    }
    if (item) room = std::exchange(room_, nullptr);
    return item;
  }

  // The reader asked to hear of the next item; called outside the lock.
  void signal_ready(std::function<void()>& ready) {
    if (ready) std::exchange(ready, nullptr)();
  }

  struct SendWaiter {
    T value;
    SendHandler handler;
    std::uint64_t id;
  };
  struct ReceiveWaiter {
    ReceiveHandler handler;
    std::uint64_t id;
  };

  void cancel_send(std::uint64_t id) {
    std::optional<SendHandler> handler;
    {
      std::lock_guard lock(mutex_);
      for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it) {
        if (it->id == id) {
          handler = std::move(it->handler);
          send_waiters_.erase(it);
          break;
        }
      }
    }
    if (handler) complete(std::move(*handler), boost::asio::error::operation_aborted, false);
  }

  void cancel_receive(std::uint64_t id) {
    std::optional<ReceiveHandler> handler;
    {
      std::lock_guard lock(mutex_);
      if (receive_waiter_ && receive_waiter_->id == id) {
        handler = std::move(receive_waiter_->handler);
        receive_waiter_.reset();
      }
    }
    if (handler) {
      complete(std::move(*handler), boost::asio::error::operation_aborted, std::optional<T>{});
    }
  }

  template <class Handler, class... Args>
  static void complete(Handler handler, Args&&... args) {
    std::move(handler).complete(std::forward<Args>(args)...);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> buffer_;
  std::list<SendWaiter> send_waiters_;
  std::optional<ReceiveWaiter> receive_waiter_;
  std::function<void()> ready_;
  std::function<void()> room_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::uint64_t next_id_ = 0;
};

}  // namespace detail

// One producing end. Copying it makes another producer; the channel closes for the
// consumer once every copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (state_) std::exchange(state_, nullptr)->remove_sender();
  }

  // Completes with true once queued, false when the receiver is gone; waits while full.
  template <class Token>
  auto async_send(T value, Token&& token) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        [state = state_](auto handler, T v) {
          typename detail::ChannelState<T>::SendHandler pending(std::move(handler));
          // A reset sender has nobody to send to.
          if (!state) return std::move(pending).complete(boost::system::error_code{}, false);
          state->start_send(std::move(v), std::move(pending));
        },
        token, std::move(value));
  }

  // Queues only when there is room at once.
  bool try_send(T value) const { return state_ && state_->try_send(value); }
  // The same without a copy: `value` is moved from only when it was taken.
  bool offer(T& value) const { return state_ && state_->try_send(value); }

  bool receiver_alive() const { return state_ && state_->receiver_alive(); }
  // One call of `room`, from the receiver's thread, when it takes an item or goes; false (and
  // no call) when the channel has room already or the receiver is gone. A later request
  // replaces an earlier one.
  bool notify_when_room(std::function<void()> room) const {
    return state_ && state_->notify_when_room(std::move(room));
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one consuming end. Dropping it fails every send from then on.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  void reset() {
    if (state_) std::exchange(state_, nullptr)->close_receiver();
  }
  // Closes as reset() does but keeps this handle as it is, so another thread may close it
  // while its owner waits on it: a wait under way ends with nullopt, and so do later ones.
  void close() const {
    if (state_) state_->close_receiver();
  }

  // Completes with the next item, or nullopt once every sender is gone and nothing is queued.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          typename detail::ChannelState<T>::ReceiveHandler pending(std::move(handler));
          // A reset receiver has nothing more to give.
          if (!state) return std::move(pending).complete(boost::system::error_code{}, std::optional<T>{});
          state->start_receive(std::move(pending));
        }, token);
  }

  // The next item if one is queued; `closed` is set when none is and none can come any more.
  std::optional<T> try_receive(bool& closed) {
    if (!state_) {
      closed = true;
      return std::nullopt;
    }
    return state_->try_receive(closed);
  }

  // One call of `ready`, from the sender's thread, when an item arrives or the channel
  // closes; false (and no call) when try_receive would already find one of the two.
  bool notify_when_ready(std::function<void()> ready) {
    return state_ && state_->notify_when_ready(std::move(ready));
  }

  std::size_t queued() const { return state_ ? state_->queued() : 0; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state =
      std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quibex::async
