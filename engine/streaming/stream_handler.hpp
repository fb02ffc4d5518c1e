#pragma once
// "/stream/:file_id": a shared file's bytes, whole or one byte range, from the chunks that
// cover them.

#include "engine/streaming/http_message.hpp"
#include "engine/streaming/streaming_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace quibex::engine {

// The first piece of the range is fetched before the answer is given, so that a chunk that
// cannot be had is answered with an error status; the other pieces follow as the body is
// sent, one chunk in memory at a time. A HEAD request fetches only the first piece.
boost::asio::awaitable<HttpReply> stream_handler(std::shared_ptr<const StreamingState> state, std::string file_id,
                                             const HttpRequest& request);

}  // namespace quibex::engine
