#pragma once
// The privacy mode that an environment word selects: compared whole and without trimming,
// in any letter case. "normal"; "relay", "relayonly" or "relay_only"; "tor". Any other word
// selects nothing.

#include "engine/dht/privacy_mode.hpp"

#include <optional>
#include <string_view>

namespace quibex::engine {

std::optional<PrivacyMode> parse_privacy_word(std::string_view word);

}  // namespace quibex::engine
