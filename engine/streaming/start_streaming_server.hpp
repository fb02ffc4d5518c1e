#pragma once
// The loopback HTTP server through which the page plays and reads files.

#include "engine/engine_error.hpp"
#include "engine/streaming/streaming_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace quibex::engine {

// Binds 127.0.0.1 at `port` (0: any free port), spawns the server on the calling task's
// executor and returns the port actually bound. The server serves until its run time ends.
// When the port cannot be bound or read back, the error carries the system's text and nothing
// is left listening.
boost::asio::awaitable<EngineResult<std::uint16_t>> start_streaming_server(std::shared_ptr<const StreamingState> state,
                                                                           std::uint16_t port);

}  // namespace quibex::engine
