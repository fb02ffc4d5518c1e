#pragma once
// The one byte range of a "Range" request header, against a file of known size.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace quibex::desktop::host {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

struct WholeFile {
  bool operator==(const WholeFile&) const = default;
};
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};

using RangeAnswer = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// "bytes=N-M", "bytes=N-" or "bytes=-N". A header that is absent, not in bytes, malformed or of
// several ranges is answered with the whole file, as HTTP allows a server to.
RangeAnswer select_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace quibex::desktop::host
