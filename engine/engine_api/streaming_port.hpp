#pragma once
// Where the streaming server listens: STREAMING_PORT, which has no place in the configuration.

#include "engine/engine_api/environment.hpp"

#include <cstdint>

namespace quibex::engine {

// STREAMING_PORT as a port number, or 0 (any free port) when it is unset or not one.
std::uint16_t streaming_port(const Environment& environment);

}  // namespace quibex::engine
