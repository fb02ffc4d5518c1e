#pragma once
// The request and response forms the streaming server works with.

#include "engine/engine_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quibex::engine {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The rest of a body too large to hold at once, read piece by piece while it is sent.
class BodyPieces {
 public:
  virtual ~BodyPieces() = default;
  // The next piece; nothing once the body is complete. An error means the body cannot be
  // completed: the connection is closed rather than the answer cut short.
  virtual boost::asio::awaitable<EngineResult<std::optional<std::vector<std::uint8_t>>>> next() = 0;
};

struct HttpReply {
  // The whole answer; or, with `more`, its head and the body's first piece, Content-Length
  // counting the whole body.
  HttpResponse response;
  std::unique_ptr<BodyPieces> more;
};

}  // namespace quibex::engine
