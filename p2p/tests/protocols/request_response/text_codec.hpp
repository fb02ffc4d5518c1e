/*
 * Turns one text into a length-prefixed frame on a byte stream and reads it back. The public
 * methods only wrap and unwrap the message types: reads go through one shared helper, writes
 * through another, so requests and responses look the same on the wire. The codec has no member
 * data and ignores the protocol name it is given. An IoException thrown while a frame is read or
 * written becomes a failed Result, so callers check the Result for it.
 */
#pragma once
// A tiny codec for tests of the request-response layer: a request and a response are each one
// text, framed as a 4-byte big-endian length and the bytes. A frame longer than the limit is
// refused before its body is read.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quibex::p2p::test {

// Not aggregates, as the coroutine rules of this tree want for values handed to a codec.
struct TextRequest {
  TextRequest() = default;
  explicit TextRequest(std::string t) : text(std::move(t)) {}
  std::string text;
  bool operator==(const TextRequest&) const = default;
};

struct TextResponse {
  TextResponse() = default;
  explicit TextResponse(std::string t) : text(std::move(t)) {}
  std::string text;
  bool operator==(const TextResponse&) const = default;
};

class TextCodec {
 public:
  using Request = TextRequest;
  using Response = TextResponse;
  template <class T>
  using Outcome = boost::asio::awaitable<Result<T, IoError>>;

  static constexpr std::uint32_t kLimit = 64 * 1024;

  Outcome<TextRequest> read_request(std::string_view, ByteStream& stream) const {
    auto text = co_await read_text(stream);
    if (!text) co_return fail(std::move(text).error());
    co_return TextRequest(std::move(*text));
  }
  Outcome<TextResponse> read_response(std::string_view, ByteStream& stream) const {
    auto text = co_await read_text(stream);
    if (!text) co_return fail(std::move(text).error());
    co_return TextResponse(std::move(*text));
  }
  // Not a coroutine itself: it moves the text out and hands back the helper's awaitable. The
  // stream is passed by reference, so it must outlive that awaitable.
  Outcome<void> write_request(std::string_view, ByteStream& stream, TextRequest request) const {
    return write_text(stream, std::move(request.text));
  }
  Outcome<void> write_response(std::string_view, ByteStream& stream, TextResponse response) const {
    return write_text(stream, std::move(response.text));
  }

 private:
  static Outcome<std::string> read_text(ByteStream& stream) {
    try {
      std::array<std::uint8_t, 4> head{};
      co_await read_exact(stream, head);
      // Each byte is widened before its shift, since a plain byte would be promoted to a signed
      // int. The bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
      const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                   (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
      // The length comes from the other end, so it is checked before it sizes the buffer. 65536
      // still passes; 65537 is refused.
      if (length > kLimit) {
        co_return fail(IoError::custom(IoErrorKind::InvalidData, "text too large: " + std::to_string(length) + " > " +
                                                                     std::to_string(kLimit)));
      }
      std::vector<std::uint8_t> body(length);
      co_await read_exact(stream, body);
      co_return std::string(body.begin(), body.end());
    } catch (const IoException& e) {
      co_return fail(e.error());
    }
  }

  // The text is taken by value so that the coroutine owns it across its suspensions.
  static Outcome<void> write_text(ByteStream& stream, std::string text) {
    try {
      const auto length = static_cast<std::uint32_t>(text.size());
      std::vector<std::uint8_t> frame(4 + text.size());
      // The shifts run 24, 16, 8, 0 and the cast keeps the low byte, so 258 is written as 0, 0, 1,
      // 2, which matches read_text.
      for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
      std::copy(text.begin(), text.end(), frame.begin() + 4);
      co_await stream.write_all(frame);
      // One frame is all that is sent in this direction, so the write side is closed once it is
      // out.
      co_await stream.close_write();
      co_return Result<void, IoError>{};
    } catch (const IoException& e) {
      co_return fail(e.error());
    }
  }
};

}  // namespace quibex::p2p::test
