#pragma once
// The request and response forms the streaming server works with.

#include "engine/engine_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quibex::engine {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Bytes of a body that lie in a chunk: the chunk is shared with whoever else holds it (the
// store it is written to), so that no piece is copied on its way to the socket.
struct BodyPiece {
  std::shared_ptr<const std::vector<std::uint8_t>> chunk;
  std::size_t offset = 0;
  std::size_t length = 0;

  boost::asio::const_buffer buffer() const { return boost::asio::buffer(chunk->data() + offset, length); }
};

// A body sent piece by piece as the pieces are fetched, never held whole.
class BodyPieces {
 public:
  virtual ~BodyPieces() = default;
  // The next piece; nothing once the body is complete. An error means the body cannot be
  // completed: the connection is closed rather than the answer cut short.
  virtual boost::asio::awaitable<EngineResult<std::optional<BodyPiece>>> next() = 0;
};

struct HttpReply {
  // The whole answer; or, with `more`, its head alone, Content-Length counting the whole body
  // that `more` gives.
  HttpResponse response;
  std::unique_ptr<BodyPieces> more;
};

}  // namespace quibex::engine
