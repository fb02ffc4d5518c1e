#pragma once
// One accepted connection, served request after request while the client keeps it alive.

#include "engine/streaming/streaming_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

namespace quibex::engine {

// Never throws: whatever goes wrong ends this connection only.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const StreamingState> state, std::uint16_t port);

}  // namespace quibex::engine
