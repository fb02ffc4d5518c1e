#pragma once
// A string as Rust's `{:?}` writes it, for the debug forms of our errors and events that peers'
// and users' tools read in that shape: in double quotes, with `"` and `\` escaped, and control
// characters (C1 included) as \n, \r, \t or \u{hex}; bytes that are not UTF-8 read as U+FFFD.

#include <string>
#include <string_view>

namespace quibex::p2p {

std::string debug_quoted(std::string_view text);

}  // namespace quibex::p2p
