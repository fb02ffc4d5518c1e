#pragma once
// The bootstrap list from its environment form: pieces between commas, trimmed of Unicode
// white space at both ends, empty pieces dropped, order kept. The texts are not checked here.

#include <string>
#include <string_view>
#include <vector>

namespace quibex::engine {

std::vector<std::string> parse_bootstrap_addrs(std::string_view text);

}  // namespace quibex::engine
