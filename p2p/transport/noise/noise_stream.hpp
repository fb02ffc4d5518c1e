#pragma once
// The secure channel after a Noise handshake: every write is cut into frames of at most
// kMaxPlaintextSize bytes, sealed with the sending cipher and sent behind its 2-byte length;
// reads open frames and hand out their plaintext in whatever sizes the caller asks for.
//
// Buffers are kept for the stream's life and messages are sealed and opened in place; a read
// into a buffer that can take a whole frame is decrypted straight into it.

#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/transport/noise/cipher_state.hpp"
#include "p2p/transport/noise/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quibex::p2p::noise {

inline constexpr std::size_t kMaxPlaintextSize = kMaxFrameSize - CipherState::kTagSize;

class NoiseStream final : public ByteStream {
 public:
  NoiseStream(std::unique_ptr<ByteStream> inner, CipherState send, CipherState receive);

  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<void> close_write() override;
  void reset() override;

 private:
  // Makes at least `count` received bytes available from read_begin_; false if the stream
  // ends first.
  boost::asio::awaitable<bool> buffer_received(std::size_t count);
  // True when a whole frame waits in the read buffer.
  bool frame_buffered() const;
  [[noreturn]] void fail_read(IoError error);

  std::unique_ptr<ByteStream> inner_;
  CipherState send_;
  CipherState receive_;

  std::vector<std::uint8_t> write_buffer_;

  // Received bytes not yet opened are [read_begin_, read_end_); the plaintext of an opened
  // frame that the caller has not taken yet is [plain_begin_, plain_end_), before them.
  std::vector<std::uint8_t> read_buffer_;
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;
  std::size_t plain_begin_ = 0;
  std::size_t plain_end_ = 0;
  std::optional<IoError> read_failure_;
};

}  // namespace quibex::p2p::noise
