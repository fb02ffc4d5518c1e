#pragma once
// Whether a text taken from the network may be sent as the value of an HTTP header field.

#include <string_view>

namespace quibex::engine {

// Every byte is a visible ASCII character, a space, a horizontal tab or a byte of 0x80 and
// above; control characters (line breaks above all) and DEL would let the text end the field.
bool is_valid_header_value(std::string_view text);

}  // namespace quibex::engine
