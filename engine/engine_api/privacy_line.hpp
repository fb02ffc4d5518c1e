#pragma once
// The line with which a start tells the privacy settings it runs with.

#include "engine/dht/privacy_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quibex::engine {

// "[engine] privacy_mode={mode} tor_socks_port={port}", the port as None or Some(n).
std::string privacy_line(PrivacyMode mode, std::optional<std::uint16_t> tor_socks_port);

}  // namespace quibex::engine
