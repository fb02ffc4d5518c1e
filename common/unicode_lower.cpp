#include "common/unicode_lower.hpp"

#include "common/unicode_lower_table.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quibex {
namespace {

namespace table = unicode_lower_table;

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

bool in_ranges(std::span<const table::CodePointRange> ranges, char32_t code_point) {
  // The first range that ends at or after the code point is the only one that can hold it.
  const auto it = std::lower_bound(ranges.begin(), ranges.end(), code_point,
                                   [](const table::CodePointRange& range, char32_t c) { return range.last < c; });
  return it != ranges.end() && it->first <= code_point;
}

void append_lower(std::string& out, char32_t code_point) {
  const auto specials = table::kLowerSpecials;
  const auto special = std::lower_bound(specials.begin(), specials.end(), code_point,
                                        [](const table::LowerSpecial& s, char32_t c) { return s.code_point < c; });
  if (special != specials.end() && special->code_point == code_point) {
    out += special->lower;
    return;
  }
  const auto ranges = table::kLowerDeltaRanges;
  // The last range that starts at or before the code point.
  auto range = std::upper_bound(ranges.begin(), ranges.end(), code_point,
                                [](char32_t c, const table::LowerDeltaRange& r) { return c < r.first; });
  if (range != ranges.begin()) {
    --range;
    if (code_point <= range->last && (code_point - range->first) % range->stride == 0) {
      append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(code_point) + range->delta));
      return;
    }
  }
  append_utf8(out, code_point);
}

// What the reader going forward meets at `pos`: a code point, or one ill-formed byte as U+FFFD.
Utf8Sequence read_at(std::string_view text, std::size_t pos) {
  return decode_utf8_at(text, pos).value_or(Utf8Sequence{kReplacement, 1});
}

// What the reader going forward met just before `end`, which must be where it stopped. A
// sequence can only start at a byte that is not a continuation byte, and a well-formed one is
// never cut into by the reader, so the nearest such byte tells: either a sequence from there
// ends exactly at `end`, or the last byte was read on its own.
Utf8Sequence read_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    if ((static_cast<std::uint8_t>(text[end - length]) & 0xC0) == 0x80) continue;
    const auto sequence = decode_utf8_at(text, end - length);
    if (sequence && sequence->length == length) return *sequence;
    break;
  }
  return Utf8Sequence{kReplacement, 1};
}

bool is_cased(char32_t c) { return in_ranges(table::kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(table::kCaseIgnorable, c); }

// The sigma spanning [start, end) ends a word: a cased letter before it and none after it,
// looking past case-ignorable characters either way.
bool ends_word(std::string_view text, std::size_t start, std::size_t end) {
  std::optional<char32_t> before;
  for (std::size_t pos = start; pos > 0;) {
    const auto sequence = read_before(text, pos);
    pos -= sequence.length;
    if (!is_case_ignorable(sequence.code_point)) {
      before = sequence.code_point;
      break;
    }
  }
  if (!before || !is_cased(*before)) return false;
  for (std::size_t pos = end; pos < text.size();) {
    const auto sequence = read_at(text, pos);
    pos += sequence.length;
    if (!is_case_ignorable(sequence.code_point)) return !is_cased(sequence.code_point);
  }
  return true;
}

}  // namespace

std::string full_lower_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char byte = utf8[pos];
    if (static_cast<unsigned char>(byte) < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte);
      ++pos;
      continue;
    }
    const auto sequence = read_at(utf8, pos);
    if (sequence.code_point == kCapitalSigma) {
      append_utf8(out, ends_word(utf8, pos, pos + sequence.length) ? kFinalSigma : kSmallSigma);
    } else {
      append_lower(out, sequence.code_point);
    }
    pos += sequence.length;
  }
  return out;
}

}  // namespace quibex
