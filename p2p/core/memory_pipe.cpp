/*
 * Joins two stream ends by a pair of channels, one for each direction. A non-empty write travels
 * as one owned chunk, and the reading end hands that chunk out in whatever sizes its callers ask
 * for, so write boundaries are not kept. The mutex covers the use of the channel ends but is
 * released before a coroutine waits on them, which lets reset() get in meanwhile.
 */
#include "p2p/core/memory_pipe.hpp"

#include "common/async/channel.hpp"
#include "p2p/core/io_error.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace quibex::p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Counts chunks, not bytes: one write_all() queues one chunk whatever its size.
constexpr std::size_t kQueuedWrites = 1024;

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(async::Sender<Bytes> out, async::Receiver<Bytes> in)
      : out_(std::move(out)), in_(std::move(in)) {}

  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (reset_) throw IoException(IoError::bare(IoErrorKind::ConnectionReset));
    // Receives only once the current chunk is used up. A 10-byte chunk read through a 4-byte
    // buffer gives 4, 4 and 2 bytes, and the fourth call waits for the next chunk.
    while (offset_ == pending_.size()) {
      // reset() closes the receiving end from any thread; the receive is set up under the
      // lock, and a reset while it waits ends it with nothing, which is told from a clean
      // end by the flag.
      auto receive = [&] {
        std::lock_guard lock(mutex_);
        return in_.async_receive(boost::asio::use_awaitable);
      }();
      auto next = co_await std::move(receive);
      if (reset_) throw IoException(IoError::bare(IoErrorKind::ConnectionReset));
      if (!next) co_return 0;
      pending_ = std::move(*next);
      offset_ = 0;
    }
    const std::size_t n = std::min(buffer.size(), pending_.size() - offset_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
    offset_ += n;
    co_return n;
  }

  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override {
    // Copies the data into the chunk and creates the send under the lock; the wait comes after the
    // lock is gone. An empty write still throws on a closed or reset stream, but queues nothing.
    auto send = [&](bool start) -> std::optional<decltype(out_.async_send(Bytes{}, boost::asio::use_awaitable))> {
      std::lock_guard lock(mutex_);
      if (reset_ || !out_) throw IoException(IoError::bare(IoErrorKind::BrokenPipe));
      if (!start) return std::nullopt;
      return out_.async_send(Bytes(data.begin(), data.end()), boost::asio::use_awaitable);
    }(!data.empty());
    if (!send) co_return;
    const bool sent = co_await std::move(*send);
    if (!sent) throw IoException(IoError::bare(IoErrorKind::BrokenPipe));
  }

  boost::asio::awaitable<void> close_write() override {
    std::lock_guard lock(mutex_);
    // Drops only the sender, so this end can go on reading.
    out_.reset();
    co_return;
  }

  void reset() override {
    std::lock_guard lock(mutex_);
    // Set before the ends are dropped, so a reader woken by the drop finds the flag and throws
    // instead of reporting a clean end.
    reset_ = true;
    out_.reset();
    in_.reset();
  }

 private:
  async::Sender<Bytes> out_;
  async::Receiver<Bytes> in_;
  Bytes pending_;
  std::size_t offset_ = 0;
  std::mutex mutex_;  // guards the channel ends, which reset() drops from any thread
  std::atomic<bool> reset_{false};
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_memory_pipe() {
  // The ends are crossed below: each stream gets the sender of one channel and the receiver of the
  // other.
  auto [a_to_b, b_from_a] = async::make_channel<Bytes>(kQueuedWrites);
  auto [b_to_a, a_from_b] = async::make_channel<Bytes>(kQueuedWrites);
  return {std::make_unique<MemoryStream>(std::move(a_to_b), std::move(a_from_b)),
          std::make_unique<MemoryStream>(std::move(b_to_a), std::move(b_from_a))};
}

}  // namespace quibex::p2p
