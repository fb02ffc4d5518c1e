#pragma once
// Cuts Yamux frames out of a connection. It reads whatever the connection has at once into
// one buffer and hands out every whole frame found there, so a burst of frames costs one
// read below instead of two per frame (header, then payload).

#include "p2p/core/byte_stream.hpp"
#include "p2p/transport/yamux/buffer_pool.hpp"
#include "p2p/transport/yamux/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quibex::p2p::yamux::detail {

class FrameReader {
 public:
  enum class Status {
    Frame,      // `header` and `payload` hold the next frame
    NeedMore,   // no whole frame is buffered: call fill()
    Malformed,  // unknown version or type
    TooLarge,   // a data frame longer than any receive window granted
  };
  // What the connection delivered, in wire order; payloads come from `pool`. A data frame
  // longer than `data_limit` (the largest receive window the session has granted) is refused
  // before it is buffered.
  FrameReader(BufferPool& pool, const std::atomic<std::uint32_t>& data_limit)
      : pool_(pool), data_limit_(data_limit) {}

  Status next(FrameHeader& header, Buffer& payload);
  // Reads more from `connection`. False when the connection ended: `clean` tells whether it
  // ended between frames.
  boost::asio::awaitable<bool> fill(ByteStream& connection, bool& clean);

 private:
  std::size_t max_buffer() const;

  BufferPool& pool_;
  const std::atomic<std::uint32_t>& data_limit_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Bytes the frame at begin_ needs in all, once its header is known.
  std::size_t wanted_ = kHeaderSize;
};

}  // namespace quibex::p2p::yamux::detail
