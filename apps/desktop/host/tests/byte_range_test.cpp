/*
 * Checks how a Range header and a file size become one byte range, the whole file or an
 * unsatisfiable answer.
 */
#include "apps/desktop/host/byte_range.hpp"

#include <gtest/gtest.h>

namespace quibex::desktop::host {
namespace {

TEST(ByteRange, SelectsOneRangeOrTheWholeFile) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    RangeAnswer expected;
  };
  // Both ends are inclusive and the end is cut to the file: "990-5000" of 1000 gives 990 to 999,
  // as does the suffix "-10". A start at or past the size is unsatisfiable, whereas reversed,
  // multiple, malformed or overflowing ranges select the whole file.
  const Case cases[] = {
      {std::nullopt, 1000, WholeFile{}},
      {"bytes=0-", 1000, ByteRange{0, 999}},
      {"bytes=100-199", 1000, ByteRange{100, 199}},
      {"bytes=990-5000", 1000, ByteRange{990, 999}},
      {"bytes=999-999", 1000, ByteRange{999, 999}},
      {"bytes=-10", 1000, ByteRange{990, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=1000-", 1000, Unsatisfiable{}},
      {"bytes=-0", 1000, Unsatisfiable{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=5-4", 1000, WholeFile{}},
      {"bytes=0-1,5-6", 1000, WholeFile{}},
      {"bytes=x-", 1000, WholeFile{}},
      {"bytes=1-2x", 1000, WholeFile{}},
      {"bytes=", 1000, WholeFile{}},
      {"items=0-1", 1000, WholeFile{}},
      {"bytes=99999999999999999999999-", 1000, WholeFile{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_range(c.header, c.size), c.expected) << c.header.value_or("(none)") << " of " << c.size;
  }
}

}  // namespace
}  // namespace quibex::desktop::host
