#pragma once
// A connection for a session under test whose reads pass through and whose writes never
// finish, as with a remote that stops reading: whatever the session sends stays queued in it.

#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

namespace quibex::p2p::yamux::test {

class StalledWrites final : public ByteStream {
 public:
  StalledWrites(std::unique_ptr<ByteStream> inner, boost::asio::any_io_executor executor)
      : inner_(std::move(inner)), stall_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}

  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    read_before_last_call_.store(read_.load());
    const std::size_t n = co_await inner_->read_some(buffer);
    read_.fetch_add(n);
    co_return n;
  }
  // Waits until reset() (which the session calls on the same strand as its writes).
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t>) override {
    stalled_.store(true);
    co_await stall_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    throw IoException(IoError::bare(IoErrorKind::BrokenPipe));
  }
  boost::asio::awaitable<void> close_write() override { co_return; }
  void reset() override {
    inner_->reset();
    stall_.cancel();
  }

  // True once the session has read `total` bytes and asked for more: everything that came
  // before has been handled.
  bool drained(std::size_t total) const { return read_before_last_call_.load() == total; }
  // True once the session has tried to write: from then on nothing leaves its queues.
  bool stalled() const { return stalled_.load(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  boost::asio::steady_timer stall_;
  std::atomic<std::size_t> read_{0};
  std::atomic<std::size_t> read_before_last_call_{0};
  std::atomic<bool> stalled_{false};
};

}  // namespace quibex::p2p::yamux::test
