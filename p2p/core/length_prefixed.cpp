/*
 * Puts a varint length in front of a message, and takes such messages off a stream again. The
 * reader retries the decode after each prefix byte, checks the finished length against the limit,
 * and only then reads the body. A 300-byte body travels behind the two bytes 0xAC 0x02.
 */
#include "p2p/core/length_prefixed.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/core/varint.hpp"

#include <string>

namespace quibex::p2p {

std::vector<std::uint8_t> frame_length_prefixed(std::span<const std::uint8_t> body) {
  auto framed = encode_varint(body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  return framed;
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_length_prefixed(ByteStream& stream,
                                                                                      std::size_t max_size,
                                                                                      std::string_view what) {
  // One byte at a time, so that nothing past the length is taken from the stream.
  std::vector<std::uint8_t> prefix;
  std::size_t length = 0;
  for (;;) {
    std::uint8_t byte = 0;
    const std::size_t n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
    if (n == 0) {
      if (prefix.empty()) co_return std::nullopt;
      throw IoException(IoError::bare(IoErrorKind::UnexpectedEof));
    }
    prefix.push_back(byte);
    auto decoded = decode_varint(prefix);
    if (decoded) {
      length = static_cast<std::size_t>(decoded->value);
      break;
    }
    // Truncated only means that the varint goes on, so the loop fetches another byte. Other errors
    // cannot be mended by more input.
    if (decoded.error() != VarintError::Truncated) throw_invalid_data("invalid " + std::string(what) + " length");
  }
  if (length > max_size) {
    throw_invalid_data(std::string(what) + " too large: " + std::to_string(length) + " > " + std::to_string(max_size));
  }
  // Allocated after the limit check, so a peer's claimed length cannot make this buffer larger
  // than `max_size`.
  std::vector<std::uint8_t> body(length);
  co_await read_exact(stream, body);
  co_return body;
}

}  // namespace quibex::p2p
