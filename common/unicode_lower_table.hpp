#pragma once
// The Unicode data full_lower_case reads, generated into unicode_lower_table.cpp by
// scripts/generate-unicode-lower. Every array is sorted by code point, for binary search.

#include <cstdint>
#include <span>
#include <string_view>

namespace quibex::unicode_lower_table {

// Every `stride`-th code point from `first` to `last` lower-cases to itself plus `delta`; the
// code points between them have no mapping. Stride 2 holds the alternating capital/small pairs.
struct LowerDeltaRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// A lower-case form longer than one code point, in UTF-8. Checked before the ranges.
struct LowerSpecial {
  char32_t code_point;
  std::string_view lower;
};

struct CodePointRange {
  char32_t first;
  char32_t last;
};

extern const std::span<const LowerDeltaRange> kLowerDeltaRanges;
extern const std::span<const LowerSpecial> kLowerSpecials;
// The derived properties Cased and Case_Ignorable, which decide the form of a capital sigma.
extern const std::span<const CodePointRange> kCased;
extern const std::span<const CodePointRange> kCaseIgnorable;

}  // namespace quibex::unicode_lower_table
