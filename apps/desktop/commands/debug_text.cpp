/*
 * Formats an optional string for a log line so that an empty text, shown as quotes inside Some,
 * differs from an absent one.
 */
#include "apps/desktop/commands/debug_text.hpp"

#include "p2p/core/debug_quoted.hpp"

namespace quibex::desktop {

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + p2p::debug_quoted(*text) + ")";
}

}  // namespace quibex::desktop
