/*
 * Looks the port up anew on each call; a failed lookup or parse falls through to 0.
 */
#include "engine/engine_api/streaming_port.hpp"

#include "engine/engine_api/parse_port_number.hpp"

namespace quibex::engine {

std::uint16_t streaming_port(const Environment& environment) {
  if (auto text = environment("STREAMING_PORT")) {
    if (auto port = parse_port_number(*text)) return *port;
  }
  return 0;
}

}  // namespace quibex::engine
