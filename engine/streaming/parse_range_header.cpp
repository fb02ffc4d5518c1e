/*
 * Trims the value, strips the unit and splits at the first dash; which side is empty decides the
 * form. Lists of ranges fail in range_number, since "0-1,5-6" leaves "1,5-6" as the second number.
 */
#include "engine/streaming/parse_range_header.hpp"

#include <limits>

namespace quibex::engine {

namespace {

bool is_range_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Decimal digits, one "+" allowed in front; nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> range_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps: after 1844674407370955161 a digit 5
    // still fits and gives the maximum, while a 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t size) {
  while (!value.empty() && is_range_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_range_blank(value.back())) value.remove_suffix(1);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_part = value.substr(0, dash);
  const auto second_part = value.substr(dash + 1);
  // The caller refuses every range of an empty file; this keeps size - 1 from wrapping.
  const std::uint64_t end = size == 0 ? 0 : size - 1;

  if (first_part.empty()) {
    const auto suffix = range_number(second_part);
    if (!suffix) return std::nullopt;
    // With size 1000, "-200" gives 800 to 999 and "-2000" the whole file, 0 to 999. "-0" gives
    // 1000 to 999, so the caller must expect a first position beyond the last.
    return ByteRange{*suffix >= size ? 0 : size - *suffix, end};
  }
  const auto first = range_number(first_part);
  if (!first) return std::nullopt;
  if (second_part.empty()) return ByteRange{*first, end};
  const auto last = range_number(second_part);
  if (!last) return std::nullopt;
  return ByteRange{*first, std::min(*last, end)};
}

}  // namespace quibex::engine
