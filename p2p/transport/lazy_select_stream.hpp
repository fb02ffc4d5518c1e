#pragma once
// A dialer's stream whose single protocol is negotiated lazily (see lazy_proposal): the
// proposal travels in front of the first bytes written, and the listener's answer is read
// and checked before the first bytes read.

#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"

#include <memory>
#include <string>

namespace quibex::p2p {

// The failure the first read throws when the listener refused the protocol; codecs pass it
// on as a value, so it is told apart by what it holds.
IoError protocol_refused();
bool is_protocol_refused(const IoError& error);

class LazySelectStream final : public ByteStream {
 public:
  LazySelectStream(std::unique_ptr<ByteStream> inner, std::string protocol);

  // A read sends the proposal first when nothing was written yet, as the answer waits for it.
  // A broken answer throws an IoException with InvalidData, a refusal one with
  // protocol_refused(); so does a write that fails after the listener refused.
  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<void> close_write() override;
  void reset() override;

 private:
  boost::asio::awaitable<void> propose(std::span<const std::uint8_t> data);
  boost::asio::awaitable<void> read_answer();
  boost::asio::awaitable<void> writing(boost::asio::awaitable<void> write);

  std::unique_ptr<ByteStream> inner_;
  std::string protocol_;
  bool proposed_ = false;
  bool answered_ = false;
};

}  // namespace quibex::p2p
