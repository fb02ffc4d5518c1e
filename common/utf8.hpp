#pragma once
// UTF-8 validity: shortest forms only, no surrogates, nothing past U+10FFFF.

#include <string_view>

namespace quibex {

bool is_valid_utf8(std::string_view text);

}  // namespace quibex
