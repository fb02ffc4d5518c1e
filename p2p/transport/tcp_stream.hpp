#pragma once
// A ByteStream over a connected TCP socket, with Nagle's algorithm off: protocol messages
// are small and latency-bound, and the layers above already batch what they write.
//
// Like the socket it wraps, the stream is not safe for concurrent use from several threads:
// its reads and writes must come from one strand (one reader and one writer at a time).

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>

namespace quibex::p2p {

// The I/O error that a socket failure stands for.
IoError to_io_error(const boost::system::error_code& error);

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
  // Sends FIN once what was written has gone out.
  boost::asio::awaitable<void> close_write() override;
  // Closes the socket with an RST instead of the orderly FIN.
  void reset() override;

  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  boost::asio::ip::tcp::endpoint remote_endpoint() const { return remote_; }

 private:
  [[noreturn]] void throw_failure(const boost::system::error_code& error) const;

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
  std::atomic<bool> reset_{false};
};

// Connects to `endpoint`; the socket lives on `executor`, else on the calling coroutine's.
boost::asio::awaitable<Result<std::unique_ptr<TcpStream>, IoError>> tcp_connect(
    boost::asio::ip::tcp::endpoint endpoint);
boost::asio::awaitable<Result<std::unique_ptr<TcpStream>, IoError>> tcp_connect(
    boost::asio::ip::tcp::endpoint endpoint, boost::asio::any_io_executor executor);

}  // namespace quibex::p2p
