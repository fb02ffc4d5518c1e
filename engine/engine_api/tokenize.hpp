#pragma once
// The one rule that cuts a text into words, shared by the titles of shared and announced
// files and by search queries, so that a title word and a query word always meet under the
// same key.

#include <string>
#include <string_view>
#include <vector>

namespace quibex::engine {

// The words of a UTF-8 text: full Unicode lower-casing first, then maximal runs of ASCII
// letters and digits; every other character, and every byte that is not part of well-formed
// UTF-8, separates words. Sorted in byte order, without repeats; empty for a text without any.
std::vector<std::string> tokenize(std::string_view text);

}  // namespace quibex::engine
