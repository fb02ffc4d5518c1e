#pragma once
// The switch that makes a download fetch every chunk from the network, even one held here.

#include <optional>
#include <string>

namespace quibex::engine {

// True for "1" and for "true" in any mix of ASCII letter cases; false for anything else, an
// unset variable included.
bool force_remote_chunks(const std::optional<std::string>& value);

}  // namespace quibex::engine
