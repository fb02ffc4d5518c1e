/*
 * Formats the privacy mode and the optional Tor port as one line of text, writing a missing port
 * as None.
 */
#include "engine/engine_api/privacy_line.hpp"

#include <fmt/format.h>

namespace quibex::engine {

std::string privacy_line(PrivacyMode mode, std::optional<std::uint16_t> tor_socks_port) {
  const auto port = tor_socks_port ? fmt::format("Some({})", *tor_socks_port) : std::string("None");
  return fmt::format("[engine] privacy_mode={} tor_socks_port={}", to_string(mode), port);
}

}  // namespace quibex::engine
