#pragma once
// The streaming server's router: which handler answers a request, and what every answer
// carries whichever handler wrote it.

#include "engine/streaming/http_message.hpp"
#include "engine/streaming/streaming_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace quibex::engine {

// `port` is the one the server is bound to: only requests addressed to 127.0.0.1 or localhost
// at that port are answered, so that a page of another site cannot reach the server through a
// name that it points at the loopback address; and only requests from no origin or the page's.
// The answer to a HEAD request still holds the body of the GET answer (its first piece for a
// stream); the connection leaves it out. Content-Length is always the full body's length.
boost::asio::awaitable<HttpReply> route_request(const HttpRequest& request, std::shared_ptr<const StreamingState> state,
                                            std::uint16_t port);

}  // namespace quibex::engine
