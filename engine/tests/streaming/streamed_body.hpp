#pragma once
// A client for bodies too large to keep: reads one answer on a fresh connection, keeping its
// head and counting (and sampling) its body instead of holding it.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quibex::engine::test {

struct StreamedBody {
  std::string head;
  std::uint64_t body_bytes = 0;
  // The connection ended before the server closed it cleanly after the body, or failed.
  bool ended_early = false;
};

// Sends `request` as raw text and reads until the server closes the connection (the request
// asks it to), passing each received body block to `on_block`.
inline StreamedBody read_streamed(std::uint16_t port, const std::string& request, std::uint64_t expected_body,
                                  const std::function<void(std::uint64_t offset, const std::uint8_t*, std::size_t)>&
                                      on_block = {}) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval limit{60, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::asio::streambuf buffer;
  StreamedBody result;
  boost::system::error_code error;
  const auto head_end = boost::asio::read_until(socket, buffer, "\r\n\r\n", error);
  if (error) {
    result.ended_early = true;
    return result;
  }
  result.head.assign(boost::asio::buffers_begin(buffer.data()),
                     boost::asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_end));
  buffer.consume(head_end);
  std::vector<std::uint8_t> block(1 << 20);
  auto take = [&](const std::uint8_t* data, std::size_t size) {
    if (on_block) on_block(result.body_bytes, data, size);
    result.body_bytes += size;
  };
  if (buffer.size() > 0) {
    std::vector<std::uint8_t> rest(buffer.size());
    boost::asio::buffer_copy(boost::asio::buffer(rest), buffer.data());
    take(rest.data(), rest.size());
  }
  for (;;) {
    const auto got = socket.read_some(boost::asio::buffer(block), error);
    if (got > 0) take(block.data(), got);
    if (error) break;
  }
  result.ended_early = error != boost::asio::error::eof || result.body_bytes != expected_body;
  return result;
}

inline std::string raw_get(std::uint16_t port, const std::string& target, const std::string& range = "") {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!range.empty()) request += "Range: " + range + "\r\n";
  return request + "\r\n";
}

}  // namespace quibex::engine::test
