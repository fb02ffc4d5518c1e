#include "p2p/transport/yamux/yamux_stream.hpp"

#include <algorithm>
#include <cstring>

namespace quibex::p2p::yamux::detail {

namespace asio = boost::asio;

asio::awaitable<std::size_t> Stream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  while (chunk_offset_ == chunk_.size()) {
    auto next = core_->next_received(*state_);
    if (next.kind == Core::Received::Kind::End) co_return 0;
    if (next.kind == Core::Received::Kind::Wait) {
      co_await state_->readable.wait();
      continue;
    }
    core_->recycle(std::move(chunk_));
    chunk_ = std::move(next.chunk);
    chunk_offset_ = 0;
  }
  const std::size_t n = std::min(buffer.size(), chunk_.size() - chunk_offset_);
  std::memcpy(buffer.data(), chunk_.data() + chunk_offset_, n);
  chunk_offset_ += n;
  // The remote gets more window once half of it has been read, not when frames arrive, so
  // a slow reader holds the sender back instead of piling up data here.
  consumed_ += static_cast<std::uint32_t>(n);
  if (consumed_ >= kInitialWindow / 2) {
    core_->grant_window(*state_, consumed_);
    consumed_ = 0;
  }
  co_return n;
}

asio::awaitable<void> Stream::write_all(std::span<const std::uint8_t> data) {
  co_await core_->write(state_, data);
}

asio::awaitable<void> Stream::close_write() {
  core_->close_write(*state_);
  co_return;
}

}  // namespace quibex::p2p::yamux::detail
