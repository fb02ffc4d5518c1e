#include "p2p/transport/noise/noise_stream.hpp"

#include "p2p/core/io_error.hpp"

#include <algorithm>
#include <cstring>

namespace quibex::p2p::noise {
namespace {

constexpr std::size_t kWireFrameSize = kFrameHeaderSize + kMaxFrameSize;
// Large writes go out several full frames per call to the stream below, enough for a whole
// batch of multiplexer frames at once.
constexpr std::size_t kWriteBatchSize = 8 * kWireFrameSize;
// Room for a whole frame behind a partly received one, so a frame never waits for space. The
// buffer grows while reads below keep filling it, so that a busy connection brings several
// frames per read and an idle one holds little.
constexpr std::size_t kInitialReadBuffer = 2 * kWireFrameSize;
constexpr std::size_t kMaxReadBuffer = 8 * kWireFrameSize;

}  // namespace

NoiseStream::NoiseStream(std::unique_ptr<ByteStream> inner, CipherState send, CipherState receive)
    : inner_(std::move(inner)), send_(std::move(send)), receive_(std::move(receive)) {}

void NoiseStream::fail_read(IoError error) {
  read_failure_ = error;
  throw IoException(std::move(error));
}

boost::asio::awaitable<bool> NoiseStream::buffer_received(std::size_t count) {
  if (read_buffer_.empty()) read_buffer_.resize(kInitialReadBuffer);
  if (read_begin_ == read_end_) {
    read_begin_ = read_end_ = 0;
  } else if (read_buffer_.size() - read_begin_ < count) {
    // Only called once the plaintext before read_begin_ has been handed out.
    std::memmove(read_buffer_.data(), read_buffer_.data() + read_begin_, read_end_ - read_begin_);
    read_end_ -= read_begin_;
    read_begin_ = 0;
  }
  while (read_end_ - read_begin_ < count) {
    const std::size_t room = read_buffer_.size() - read_end_;
    const std::size_t n = co_await inner_->read_some(std::span(read_buffer_).subspan(read_end_));
    if (n == 0) co_return false;
    read_end_ += n;
    if (n == room && read_buffer_.size() < kMaxReadBuffer) {
      read_buffer_.resize(std::min(kMaxReadBuffer, 2 * read_buffer_.size()));
    }
  }
  co_return true;
}

bool NoiseStream::frame_buffered() const {
  const std::size_t buffered = read_end_ - read_begin_;
  return buffered >= kFrameHeaderSize &&
         buffered >= kFrameHeaderSize + frame_length(read_buffer_.data() + read_begin_);
}

boost::asio::awaitable<std::size_t> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
  if (read_failure_) throw IoException(*read_failure_);
  if (buffer.empty()) co_return 0;
  // Opens as many buffered frames as the caller's buffer takes, and reads from the stream
  // below only when nothing at all is ready.
  std::size_t copied = 0;
  while (copied < buffer.size()) {
    if (plain_begin_ < plain_end_) {
      const std::size_t n = std::min(buffer.size() - copied, plain_end_ - plain_begin_);
      std::memcpy(buffer.data() + copied, read_buffer_.data() + plain_begin_, n);
      plain_begin_ += n;
      copied += n;
      continue;
    }
    if (copied > 0 && !frame_buffered()) break;
    if (!co_await buffer_received(kFrameHeaderSize)) {
      if (read_end_ == read_begin_) co_return 0;  // the remote closed between frames
      fail_read(IoError::bare(IoErrorKind::UnexpectedEof));
    }
    const std::size_t length = frame_length(read_buffer_.data() + read_begin_);
    if (length < CipherState::kTagSize) {
      fail_read(IoError::custom(IoErrorKind::InvalidData, "noise frame shorter than its tag"));
    }
    if (!co_await buffer_received(kFrameHeaderSize + length)) fail_read(IoError::bare(IoErrorKind::UnexpectedEof));

    const std::size_t sealed_at = read_begin_ + kFrameHeaderSize;
    const std::size_t plaintext_size = length - CipherState::kTagSize;
    const auto sealed = std::span<const std::uint8_t>(read_buffer_).subspan(sealed_at, length);
    const bool direct = buffer.size() - copied >= plaintext_size;
    std::uint8_t* target = direct ? buffer.data() + copied : read_buffer_.data() + sealed_at;
    if (!receive_.open({}, sealed, target)) {
      fail_read(IoError::custom(IoErrorKind::InvalidData, "noise frame failed to decrypt"));
    }
    read_begin_ = sealed_at + length;
    if (direct) {
      copied += plaintext_size;
    } else {
      plain_begin_ = sealed_at;
      plain_end_ = sealed_at + plaintext_size;
    }
  }
  co_return copied;
}

boost::asio::awaitable<void> NoiseStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t used = 0;
    while (!data.empty() && used + kWireFrameSize <= kWriteBatchSize) {
      const std::size_t chunk = std::min(data.size(), kMaxPlaintextSize);
      const std::size_t sealed_size = chunk + CipherState::kTagSize;
      const std::size_t needed = used + kFrameHeaderSize + sealed_size;
      if (write_buffer_.size() < needed) {
        write_buffer_.resize(std::min(kWriteBatchSize, std::max(needed, 2 * write_buffer_.size())));
      }
      std::uint8_t* frame = write_buffer_.data() + used;
      put_frame_header(frame, sealed_size);
      send_.seal({}, data.first(chunk), frame + kFrameHeaderSize);
      used = needed;
      data = data.subspan(chunk);
    }
    co_await inner_->write_all(std::span<const std::uint8_t>(write_buffer_.data(), used));
  }
}

boost::asio::awaitable<void> NoiseStream::close_write() { co_await inner_->close_write(); }

void NoiseStream::reset() { inner_->reset(); }

}  // namespace quibex::p2p::noise
