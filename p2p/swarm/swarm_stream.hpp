#pragma once
// A substream of an established connection after its protocol was negotiated. While it is
// open it keeps its connection from being closed as idle, unless told otherwise.

#include "p2p/core/byte_stream.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace quibex::p2p {

// Substreams of one connection that count towards keeping it alive.
struct StreamCounter {
  std::atomic<std::size_t> active{0};
  std::atomic<std::int64_t> changed_at_ns{0};  // steady clock, when `active` last changed
};

// One reason to keep a connection alive, for as long as it is held.
class KeepAliveToken {
 public:
  KeepAliveToken() = default;
  explicit KeepAliveToken(std::shared_ptr<StreamCounter> counter);
  KeepAliveToken(KeepAliveToken&& other) noexcept = default;
  KeepAliveToken& operator=(KeepAliveToken&& other) noexcept;
  ~KeepAliveToken() { release(); }

  void release();

 private:
  std::shared_ptr<StreamCounter> counter_;
};

class SwarmStream final : public ByteStream {
 public:
  SwarmStream(std::unique_ptr<ByteStream> inner, std::string protocol, KeepAliveToken token);

  const std::string& protocol() const { return protocol_; }
  // For streams that stay open for the life of a connection without being a reason to keep
  // it (a ping stream, say).
  void ignore_for_keep_alive();

  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<void> close_write() override;
  void reset() override;

 private:
  std::unique_ptr<ByteStream> inner_;
  std::string protocol_;
  KeepAliveToken token_;
};

}  // namespace quibex::p2p
