#pragma once
// Small builders for hand-written CBOR fixtures: bytes are joined with +, so a fixture reads
// like the wire form it stands for.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quibex::engine::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes raw(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline Bytes chars(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes repeat(const Bytes& piece, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out = std::move(out) + piece;
  return out;
}

// A definite string of major type 2 or 3 with a length below 256.
inline Bytes string_item(std::uint8_t major, std::string_view content) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  Bytes head = content.size() < 24 ? raw({initial | static_cast<int>(content.size())})
                                   : raw({initial | 24, static_cast<int>(content.size())});
  return head + chars(content);
}
inline Bytes text(std::string_view content) { return string_item(3, content); }
inline Bytes bstr(std::string_view content) { return string_item(2, content); }

// `depth` arrays of one element inside one another around the integer 0.
inline Bytes nested_arrays(std::size_t depth) { return repeat(raw({0x81}), depth) + raw({0x00}); }

inline const Bytes kTrue = raw({0xF5});
inline const Bytes kFalse = raw({0xF4});
inline const Bytes kNull = raw({0xF6});
inline const Bytes kBreak = raw({0xFF});

}  // namespace quibex::engine::testing
