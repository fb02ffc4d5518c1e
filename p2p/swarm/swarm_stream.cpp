/*
 * Forwards a negotiated substream's I/O to the stream it wraps, while a token holds one count in
 * its connection's StreamCounter. The idle watch reads that counter; release, reset or destruction
 * gives the count back.
 */
#include "p2p/swarm/swarm_stream.hpp"

#include <chrono>
#include <utility>

namespace quibex::p2p {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

KeepAliveToken::KeepAliveToken(std::shared_ptr<StreamCounter> counter) : counter_(std::move(counter)) {
  if (!counter_) return;
  counter_->active.fetch_add(1);
  counter_->changed_at_ns.store(now_ns());
}

KeepAliveToken& KeepAliveToken::operator=(KeepAliveToken&& other) noexcept {
  if (this != &other) {
    // The count held so far goes back first; on self-move this would lose the token's own.
    release();
    counter_ = std::move(other.counter_);
  }
  return *this;
}

void KeepAliveToken::release() {
  if (!counter_) return;
  // Stored before the count drops: the idle watch loads the count first, so seeing zero it also
  // sees this time.
  counter_->changed_at_ns.store(now_ns());
  counter_->active.fetch_sub(1);
  // Makes a repeated release a no-op, so reset() and then destruction subtract one, not two.
  counter_.reset();
}

SwarmStream::SwarmStream(std::unique_ptr<ByteStream> inner, std::string protocol, KeepAliveToken token)
    : inner_(std::move(inner)), protocol_(std::move(protocol)), token_(std::move(token)) {}

void SwarmStream::ignore_for_keep_alive() { token_.release(); }

boost::asio::awaitable<std::size_t> SwarmStream::read_some(std::span<std::uint8_t> buffer) {
  return inner_->read_some(buffer);
}

boost::asio::awaitable<void> SwarmStream::write_all(std::span<const std::uint8_t> data) {
  return inner_->write_all(data);
}

// The token stays held, so a half-closed stream still counts.
boost::asio::awaitable<void> SwarmStream::close_write() { return inner_->close_write(); }

void SwarmStream::reset() {
  inner_->reset();
  token_.release();
}

}  // namespace quibex::p2p
