#pragma once
// The one byte range a media element asks for, from a Range header value.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quibex::engine {

struct ByteRange {
  // Both inclusive.
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  bool operator==(const ByteRange&) const = default;
};

// "bytes=A-B", "bytes=A-" or "bytes=-N" (white space around the whole value allowed) against a
// file of `size` bytes; the last position is clamped to the file, the first is not compared with
// anything. Nothing for any other form, several ranges included.
std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t size);

}  // namespace quibex::engine
