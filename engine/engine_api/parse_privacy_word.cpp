#include "engine/engine_api/parse_privacy_word.hpp"

#include <string>

namespace quibex::engine {

std::optional<PrivacyMode> parse_privacy_word(std::string_view word) {
  // ASCII lower-casing decides the same as full Unicode lower-casing here: the only characters
  // outside ASCII that lower-case into ASCII are the Kelvin sign (to "k", in none of the words)
  // and the dotted capital I (to "i" and a combining dot, which no word contains).
  std::string lower(word);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "normal") return PrivacyMode::Normal;
  if (lower == "relay" || lower == "relayonly" || lower == "relay_only") return PrivacyMode::RelayOnly;
  if (lower == "tor") return PrivacyMode::Tor;
  return std::nullopt;
}

}  // namespace quibex::engine
