#pragma once
// One Yamux substream as the application sees it.

#include "p2p/core/byte_stream.hpp"
#include "p2p/transport/yamux/session_core.hpp"

#include <memory>

namespace quibex::p2p::yamux::detail {

class Stream final : public ByteStream {
 public:
  Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  ~Stream() override { core_->release(*state_); }

  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<void> close_write() override;
  void reset() override { core_->reset(*state_); }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamState> state_;
  // The reader's own: the data frame being handed out.
  Buffer chunk_;
  std::size_t chunk_offset_ = 0;
};

}  // namespace quibex::p2p::yamux::detail
