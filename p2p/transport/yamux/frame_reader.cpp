#include "p2p/transport/yamux/frame_reader.hpp"

#include <algorithm>
#include <cstring>

namespace quibex::p2p::yamux::detail {
namespace {

// The buffer starts small, as most sessions carry small messages, and grows while reads keep
// filling it, up to room for the largest legal frame behind a partly received one.
constexpr std::size_t kInitialBuffer = 64 * 1024;

}  // namespace

std::size_t FrameReader::max_buffer() const { return 2 * (kHeaderSize + std::size_t{data_limit_.load()}); }

FrameReader::Status FrameReader::next(FrameHeader& header, Buffer& payload) {
  const std::size_t buffered = end_ - begin_;
  if (buffered < kHeaderSize) return Status::NeedMore;
  const auto raw = std::span<const std::uint8_t, kHeaderSize>(buffer_.data() + begin_, kHeaderSize);
  const auto decoded = decode_header(raw);
  if (!decoded) return Status::Malformed;
  const std::size_t length = decoded->type == FrameType::Data ? decoded->length : 0;
  // Refused before it arrives, which bounds what one frame can make us buffer; a sender may
  // fill a grown window with one frame, so the bound follows the windows granted.
  if (length > data_limit_.load()) return Status::TooLarge;
  wanted_ = kHeaderSize + length;
  if (buffered < wanted_) return Status::NeedMore;
  header = *decoded;
  payload = Buffer();
  if (length > 0) {
    payload = pool_.take_fitting(length);
    std::memcpy(payload.data(), buffer_.data() + begin_ + kHeaderSize, length);
  }
  begin_ += wanted_;
  wanted_ = kHeaderSize;
  return Status::Frame;
}

boost::asio::awaitable<bool> FrameReader::fill(ByteStream& connection, bool& clean) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (buffer_.size() - begin_ < std::max(wanted_, kHeaderSize) || buffer_.size() - end_ < kHeaderSize) {
    // The frame under way would not fit where it starts: move it to the front.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t limit = max_buffer();
  if (buffer_.size() < std::min(limit, std::max(kInitialBuffer, begin_ + wanted_))) {
    buffer_.resize(std::min(limit, std::max({kInitialBuffer, begin_ + wanted_, 2 * buffer_.size()})));
  }
  const auto room = std::span<std::uint8_t>(buffer_).subspan(end_);
  const std::size_t n = co_await connection.read_some(room);
  if (n == 0) {
    clean = begin_ == end_;
    co_return false;
  }
  end_ += n;
  // A read that filled the buffer suggests that the connection has more at once.
  if (n == room.size() && buffer_.size() < limit) buffer_.resize(std::min(limit, 2 * buffer_.size()));
  co_return true;
}

}  // namespace quibex::p2p::yamux::detail
