// Strings in our debug forms read as Rust's `{:?}` writes them.

#include "p2p/core/debug_quoted.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::p2p {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(said "no")", R"("said \"no\"")"},
      {R"(C:\path)", R"("C:\\path")"},
      {"two\nlines\r\tend", R"("two\nlines\r\tend")"},
      {std::string("nul\0bell\x07", 9) + "\x7f", R"("nul\u{0}bell\u{7}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 stays as it is
      {"c1\xc2\x85", R"("c1\u{85}")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace quibex::p2p
