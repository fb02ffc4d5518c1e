#include "p2p/transport/yamux/yamux_stream.hpp"

#include <algorithm>
#include <cstring>

namespace quibex::p2p::yamux::detail {

namespace asio = boost::asio;

asio::awaitable<std::size_t> Stream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  // Fills the caller's buffer from as many received frames as are there, and waits only
  // when nothing at all has arrived.
  std::size_t copied = 0;
  while (copied < buffer.size()) {
    if (chunk_offset_ == chunk_.size()) {
      Core::Received next;
      try {
        next = core_->next_received(*state_);
      } catch (const IoException&) {
        if (copied == 0) throw;
        break;  // what was copied is handed out; the failure repeats on the next call
      }
      if (next.kind == Core::Received::Kind::End) break;
      if (next.kind == Core::Received::Kind::Wait) {
        if (copied > 0) break;
        co_await state_->readable.wait();
        continue;
      }
      core_->recycle(std::move(chunk_));
      chunk_ = std::move(next.chunk);
      chunk_offset_ = 0;
    }
    const std::size_t n = std::min(buffer.size() - copied, chunk_.size() - chunk_offset_);
    std::memcpy(buffer.data() + copied, chunk_.data() + chunk_offset_, n);
    chunk_offset_ += n;
    copied += n;
  }
  if (copied > 0) core_->consumed(*state_, copied);
  co_return copied;
}

asio::awaitable<void> Stream::write_all(std::span<const std::uint8_t> data) {
  co_await core_->write(state_, data);
}

asio::awaitable<void> Stream::close_write() {
  core_->close_write(*state_);
  co_return;
}

}  // namespace quibex::p2p::yamux::detail
