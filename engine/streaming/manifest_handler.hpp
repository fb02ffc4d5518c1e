#pragma once
// "/manifest/:file_id": a file's manifest as compact JSON.

#include "engine/streaming/http_message.hpp"
#include "engine/streaming/streaming_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quibex::engine {

boost::asio::awaitable<HttpResponse> manifest_handler(const StreamingState& state, std::string file_id);

}  // namespace quibex::engine
