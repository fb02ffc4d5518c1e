#pragma once
// How much of itself the node shows: Normal announces its address and dials directly;
// RelayOnly and Tor (the privacy modes) announce nothing and reach others through relays.

#include <cstdint>
#include <string_view>

namespace quibex::engine {

enum class PrivacyMode : std::uint8_t { Normal = 0, RelayOnly = 1, Tor = 2 };

// "Normal", "RelayOnly" or "Tor", as log lines show a mode.
constexpr std::string_view to_string(PrivacyMode mode) {
  switch (mode) {
    case PrivacyMode::Normal: return "Normal";
    case PrivacyMode::RelayOnly: return "RelayOnly";
    case PrivacyMode::Tor: return "Tor";
  }
  return "Normal";
}

}  // namespace quibex::engine
