#pragma once
// The bytes a percent-encoded piece of a URL stands for.

#include <optional>
#include <string>
#include <string_view>

namespace quibex {

// Every "%XY" (two hexadecimal digits, either case) becomes the byte it names; nothing when a
// "%" is not followed by two of them. The result need not be text.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quibex
