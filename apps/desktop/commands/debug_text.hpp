#pragma once
// An optional text the way the start's log line shows the storage folder: None, or Some("…")
// with quotes, backslashes and control characters escaped.

#include <optional>
#include <string>

namespace quibex::desktop {

std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace quibex::desktop
