/*
 * Turns the text of a Range header and a file size into the bytes to send, clamping the end to the
 * file and telling a header to ignore from a range that cannot be met.
 */
#include "apps/desktop/host/byte_range.hpp"

#include <charconv>

namespace quibex::desktop::host {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects trailing characters and numbers too large for 64 bits; signs and spaces fail as well.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RangeAnswer select_range(std::optional<std::string_view> header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header || !header->starts_with(kUnit)) return WholeFile{};
  const auto spec = header->substr(kUnit.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return WholeFile{};
  const auto first_text = spec.substr(0, dash);
  const auto last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    // The last N bytes.
    const auto suffix = parse_number(last_text);
    if (!suffix) return WholeFile{};
    if (*suffix == 0 || size == 0) return Unsatisfiable{};
    // With size 1000, "bytes=-200" gives 800-999, and "bytes=-5000" is cut to the whole 0-999.
    const std::uint64_t length = std::min(*suffix, size);
    return ByteRange{size - length, size - 1};
  }
  const auto first = parse_number(first_text);
  if (!first) return WholeFile{};
  // Avoids wrapping below zero for an empty file, which the check on the first byte then finds
  // unsatisfiable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = parse_number(last_text);
    if (!given || *given < *first) return WholeFile{};
    // With size 1000, "bytes=900-5000" becomes 900-999.
    last = std::min(*given, last);
  }
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, last};
}

}  // namespace quibex::desktop::host
